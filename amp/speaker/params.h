// Design parameters of the loudspeaker filter: Thiele-Small data of the driver,
// its sealed box, and the optional low-pass, high-pass and peaking sections.
#pragma once

#include <vector>

namespace spkv {

struct Params {
    double re = 6.3;     // voice-coil resistance, ohms
    double le = 0.001;   // voice-coil inductance, henries
    double rle = 20;     // resistance in parallel with le, ohms
    double fRes = 40;    // free-air resonance, hertz
    double qms = 5;      // mechanical Q
    double qes = 0.55;   // electrical Q
    double vas = 280;    // equivalent compliance volume (unit of vBox)
    double vBox = 85;    // sealed-box volume; <= 0: free air
    double lpHz = 3000;  // low-pass corner, hertz; <= 0: none
    double lpQ = 0.7;
    std::vector<std::vector<double>> peaks;  // each {centre hertz, Q, gain dB}
    double hpHz = 0;     // high-pass corner, hertz; <= 0: none
    double hpQ = 0.7;
};

} // namespace spkv
