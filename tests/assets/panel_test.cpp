// The embedded panel photograph: a baseline JPEG of the right size whose
// painted parts sit exactly where the editor draws its overlays.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "assets/image.h"
#include "assets/panel.h"

namespace {

// Where the editor expects the parts, in panel units (one pixel each).
constexpr double KNOBS[6][3] = {{505, 112, 50}, {655, 112, 50}, {805, 112, 50},
                                {965, 112, 50}, {1115, 112, 50}, {1265, 112, 50}};
constexpr double JACKS_X[3] = {165, 265, 370};
constexpr double JACK_Y = 128;
constexpr double POWER_X = 1530, POWER_Y = 122;

const Rgb& panel() {
    static const Rgb img = decodeJpeg(KEELPANEL_JPG, KEELPANEL_JPG_LEN);
    return img;
}

// Frame markers before the first scan: SOF types found, or an empty list
// when the stream is malformed.
std::vector<int> frameMarkers(const unsigned char* d, size_t n) {
    std::vector<int> sof;
    if (n < 4 || d[0] != 0xFF || d[1] != 0xD8)
        return {};
    size_t i = 2;
    while (i + 4 <= n) {
        if (d[i] != 0xFF)
            return {};
        const int m = d[i + 1];
        if (m == 0xFF) { // fill byte
            ++i;
            continue;
        }
        const size_t len = size_t(d[i + 2]) << 8 | d[i + 3];
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC)
            sof.push_back(m);
        if (m == 0xDA) // start of scan: the frame header is behind us
            return sof;
        i += 2 + len;
    }
    return {};
}

} // namespace

TEST(PanelPhoto, IsABaselineJpegOfThePanelSize) {
    ASSERT_GT(KEELPANEL_JPG_LEN, 1000u);
    EXPECT_LT(KEELPANEL_JPG_LEN, 300000u);
    EXPECT_EQ(KEELPANEL_JPG[KEELPANEL_JPG_LEN - 2], 0xFF);
    EXPECT_EQ(KEELPANEL_JPG[KEELPANEL_JPG_LEN - 1], 0xD9);

    // One frame, SOF0: baseline sequential Huffman. A progressive (SOF2) or
    // arithmetic-coded frame would not decode everywhere the same way.
    EXPECT_EQ(frameMarkers(KEELPANEL_JPG, KEELPANEL_JPG_LEN), std::vector<int>{0xC0});

    const Rgb& img = panel();
    ASSERT_EQ(img.w, 1800);
    ASSERT_EQ(img.h, 260);
}

TEST(PanelPhoto, FrameMarkerParserSeesProgressiveFrames) {
    // SOI, a comment that happens to contain FF C0, SOF2, SOS.
    const unsigned char progressive[] = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x04, 0xFF, 0xC0, 0xFF, 0xC2,
                                         0x00, 0x02, 0xFF, 0xDA, 0x00, 0x02};
    EXPECT_EQ(frameMarkers(progressive, sizeof progressive), std::vector<int>{0xC2});
    const unsigned char truncated[] = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x40};
    EXPECT_TRUE(frameMarkers(truncated, sizeof truncated).empty());
}

TEST(PanelPhoto, KnobsSitWhereTheEditorTurnsTheirPointers) {
    const Rgb& img = panel();
    ASSERT_EQ(img.w, 1800);
    for (const auto& k : KNOBS) {
        SCOPED_TRACE(::testing::Message() << "knob at x " << k[0]);
        const double x = k[0], y = k[1], r = k[2];
        // Dark bakelite cap under the white pointer ...
        const double cap = median(ringLumas(img, x, y, 0, 0.4 * r));
        EXPECT_LT(cap, 60);
        // ... on a bright metal skirt that ends at the knob's radius ...
        const double skirt = median(ringLumas(img, x, y, 0.78 * r, 0.94 * r));
        EXPECT_GT(skirt, 110);
        // ... standing out from the sheet around it.
        const double sheet = median(ringLumas(img, x, y, 1.55 * r, 1.7 * r));
        EXPECT_GT(sheet, cap + 60);

        // The cap is centred on the table's centre (the pointer turns about
        // it) and is the bakelite part inside the skirt. The threshold lies
        // between the cap's fluted rim and the skirt in the cap's shadow.
        const Disc c = darkDisc(img, x, y, 0.85 * r, 60);
        EXPECT_NEAR(c.x, x, 1.0);
        EXPECT_NEAR(c.y, y, 1.0);
        EXPECT_GT(c.r, 0.55 * r);
        EXPECT_LT(c.r, 0.8 * r);
    }
}

TEST(PanelPhoto, JacksAreDarkHolesAtTheirPlaces) {
    const Rgb& img = panel();
    ASSERT_EQ(img.w, 1800);
    for (double x : JACKS_X) {
        SCOPED_TRACE(::testing::Message() << "jack at x " << x);
        EXPECT_LT(median(ringLumas(img, x, JACK_Y, 0, 4)), 30);
        // The nut around the hole is metal.
        EXPECT_GT(median(ringLumas(img, x, JACK_Y, 11, 15)), 90);
        // A hole for the plug the editor draws (radius 10.5) to sit in.
        const Disc h = darkDisc(img, x, JACK_Y, 9.5, 40);
        EXPECT_NEAR(h.x, x, 1.0);
        EXPECT_NEAR(h.y, JACK_Y, 1.0);
        EXPECT_GT(h.r, 5);
        EXPECT_LT(h.r, 10.5);
    }
}

TEST(PanelPhoto, PowerBezelLeavesTheLeverItsTravel) {
    const Rgb& img = panel();
    ASSERT_EQ(img.w, 1800);
    // The bushing's hole is where the lever pivots.
    const Disc hole = darkDisc(img, POWER_X, POWER_Y, 8.5, 40);
    EXPECT_NEAR(hole.x, POWER_X, 1.0);
    EXPECT_NEAR(hole.y, POWER_Y, 1.0);
    EXPECT_GT(hole.r, 3);
    EXPECT_LT(hole.r, 8);
    // Metal nut and bezel around it, different from the bare sheet.
    const double sheet = median(ringLumas(img, POWER_X - 60, POWER_Y, 0, 8));
    const double nut = median(ringLumas(img, POWER_X, POWER_Y, 10, 14));
    EXPECT_GT(std::abs(nut - sheet), 20);
    // Where the lever swings (tip up near y 82, down near y 162) the sheet is
    // bare, so the drawn lever is not doubled by a painted one.
    for (double y : {80.0, 92.0, 152.0, 164.0}) {
        SCOPED_TRACE(::testing::Message() << "y " << y);
        EXPECT_NEAR(median(ringLumas(img, POWER_X, y, 0, 4)), sheet, 25);
    }
}

TEST(PanelPhoto, SheetHasBrushedGrain) {
    const Rgb& img = panel();
    ASSERT_EQ(img.w, 1800);
    // A patch of bare sheet between the last knob and the pilot light.
    double dx = 0, dy = 0, sum = 0, sq = 0;
    int n = 0;
    for (int y = 150; y < 190; ++y)
        for (int x = 1345; x < 1400; ++x) {
            const double v = img.luma(x, y);
            dx += std::abs(img.luma(x + 1, y) - v);
            dy += std::abs(img.luma(x, y + 1) - v);
            sum += v;
            sq += v * v;
            ++n;
        }
    const double sd = std::sqrt(sq / n - (sum / n) * (sum / n));
    // Not flat paint, but not noise that would swamp the lettering either.
    EXPECT_GT(sd, 1.5);
    EXPECT_LT(sd, 15);
    // Grain runs along the sheet: neighbours along a row differ less than
    // neighbours across rows.
    EXPECT_LT(dx, 0.8 * dy);
}
