// Writes the bundle's manifest.ttl, the plug-in description and the factory
// presets from the parameter and preset tables and the port layout, at build time:
//   keel_lv2_ttl BUNDLE_DIR BINARY_NAME UI_BINARY_NAME
// One control port per visible parameter with the table's range, default and
// unit; switches as toggled or enumerated integer ports with their value
// names as scale points; the latency and what the editor shows (meters, load,
// running configuration) as output control ports; the editor as an X11 UI.
// Each factory preset is an LV2 preset of each edition that sets every
// parameter port.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "plugin/lv2/layout.h"
#include "plugin/plugin.h"
#include "plugin/presets.h"

namespace {

// A Turtle string literal.
std::string quoted(const std::string& s) {
    // Only the quote and the backslash are escaped, so a"b becomes "a\"b". A line break would pass
    // through unchanged, and Turtle does not allow one in a literal with single quote marks, so
    // names and descriptions have to be one line each.
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Nine significant digits are enough to tell any two floats apart. A result with neither point nor
// exponent gets ".0" so that Turtle reads it as a decimal and not an integer: 5 gives "5.0", while
// 0.25 and 1e-05 stay as they are. The value must be finite, since infinity and NaN have no such
// spelling.
std::string number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    std::string s = buf;
    if (s.find_first_of(".eE") == std::string::npos)
        s += ".0";
    return s;
}

// The unit a parameter's name gives in parentheses ("Output level (dB)"),
// as Turtle, or empty for a name without a known unit.
std::string unitOf(const char* name) {
    // The last parenthesis counts, so an earlier remark in parentheses within the name does not
    // hide the unit.
    const char* open = std::strrchr(name, '(');
    if (!open)
        return "";
    const std::string inside(open + 1);
    // The unit must be followed by the end of the text, a closing parenthesis or a space: "dB)"
    // matches "dB", but "dBu)" does not. The size test comes before inside[n], which is read only
    // when more text follows the match.
    auto starts = [&](const char* u) {
        const size_t n = std::strlen(u);
        return inside.compare(0, n, u) == 0 && (inside.size() == n || inside[n] == ')' || inside[n] == ' ');
    };
    if (starts("dB"))
        return "units:db";
    if (starts("%"))
        return "units:pc";
    if (starts("Hz"))
        return "units:hz";
    if (starts("ms"))
        return "units:ms";
    // The units vocabulary has no millivolt, so the unit is described in place as a blank node.
    // The %f is for the host to fill in; here it is written out literally.
    if (starts("mV"))
        return "[ a units:Unit ; rdfs:label \"millivolt\" ; units:symbol \"mV\" ; units:render \"%f mV\" ]";
    return "";
}

// Reads d.names without a null test, so the caller checks that first. "Off" must be the first
// name, because a toggled port takes 0 as off.
bool onOff(const ParamDesc& d) {
    return d.count == 2 && std::strcmp(d.names[0], "Off") == 0 && std::strcmp(d.names[1], "On") == 0;
}

// The shared form of every port entry. The extra text must be whole lines that each end in " ;",
// which Turtle accepts even before the closing bracket. The entries form one comma-separated list,
// so exactly one call per edition, the final one, passes last as true to end the statement.
void writePort(std::ostream& o, int index, const char* type, const char* symbol, const std::string& name,
               const std::string& extra, bool last) {
    o << "    [\n"
      << "        a " << type << " ;\n"
      << "        lv2:index " << index << " ;\n"
      << "        lv2:symbol " << quoted(symbol) << " ;\n"
      << "        lv2:name " << quoted(name) << " ;\n"
      << extra << "    ]" << (last ? " .\n" : " ,\n");
}

void writeParam(std::ostream& o, int id, int index, bool last) {
    const ParamDesc& d = PD[id];
    std::ostringstream x;
    x << "        lv2:default " << number(d.def) << " ;\n"
      << "        lv2:minimum " << number(d.min) << " ;\n"
      << "        lv2:maximum " << number(d.max) << " ;\n";
    // The null test has to stay in front of onOff. A parameter without names gets neither property
    // and stays a continuous control.
    if (d.names && onOff(d)) {
        x << "        lv2:portProperty lv2:toggled , lv2:integer ;\n";
    } else if (d.names) {
        x << "        lv2:portProperty lv2:enumeration , lv2:integer ;\n";
        // The value of a scale point is the name's position in the table, so the third name is
        // written as 2.0.
        for (int k = 0; k < d.count; ++k)
            x << "        lv2:scalePoint [ rdfs:label " << quoted(d.names[k]) << " ; rdf:value " << number(k)
              << " ] ;\n";
    }
    // A repeated lv2:portProperty adds to the earlier ones and replaces nothing, so this line can
    // stand beside those written above.
    if (id == P_LEVEL)
        x << "        lv2:portProperty pprops:logarithmic ;\n";
    const std::string unit = unitOf(d.name);
    if (!unit.empty())
        x << "        units:unit " << unit << " ;\n";
    // The symbol comes from the same function that writePresets uses, which is how a preset's
    // values find their ports.
    writePort(o, index, "lv2:InputPort , lv2:ControlPort", lv2e::paramSymbol(id).c_str(), d.name, x.str(), last);
}

// Output ports get a range but no default, since the plug-in sets their values. The entry is never
// the last one, because the peak reset and free-wheeling ports follow the monitors.
void writeMonitor(std::ostream& o, int m, int index) {
    const lv2e::MonitorDesc& d = lv2e::MONITORS[m];
    std::string x = "        lv2:minimum " + number(d.min) + " ;\n        lv2:maximum " + number(d.max) + " ;\n";
    if (d.kind == lv2e::kMonitorInteger)
        x += "        lv2:portProperty lv2:integer ;\n";
    else if (d.kind == lv2e::kMonitorToggle)
        x += "        lv2:portProperty lv2:toggled , lv2:integer ;\n";
    // The unit is chosen by the monitor's index here, not read from its name as unitOf does for
    // parameters.
    if (m == lv2e::M_RATE)
        x += "        units:unit units:hz ;\n";
    else if (m == lv2e::M_LOAD)
        x += "        units:unit units:pc ;\n";
    writePort(o, index, "lv2:OutputPort , lv2:ControlPort", d.symbol, d.name, x, false);
}

// Serves the plug-in description only; the manifest and the preset file declare their own
// prefixes. A prefix newly used in writeEdition or its helpers must be added here, or the file no
// longer parses.
const char* kPrefixes =
    "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
    "@prefix bufsz: <http://lv2plug.in/ns/ext/buf-size#> .\n"
    "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
    "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
    "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix opts: <http://lv2plug.in/ns/ext/options#> .\n"
    "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
    "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
    "@prefix ui: <http://lv2plug.in/ns/extensions/ui#> .\n"
    "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
    "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n"
    "@prefix work: <http://lv2plug.in/ns/ext/worker#> .\n\n";

// Writes one Turtle statement that runs from the edition's URI to its final port. The port numbers
// come from makeLayout, so the order of the calls below affects only the text, except that the
// entry closing the list must stay at the end.
void writeEdition(std::ostream& o, const lv2e::Edition& e) {
    const lv2e::Layout l = lv2e::makeLayout(e.channels);
    o << "<" << e.uri << ">\n"
      << "    a lv2:Plugin , lv2:AmplifierPlugin ;\n"
      << "    doap:name " << quoted(e.name) << " ;\n"
      << "    doap:license <http://usefulinc.com/doap/licenses/unspecified> ;\n"
      << "    rdfs:comment " << quoted(DESC.description) << " ;\n"
      << "    lv2:minorVersion 31 ;\n"
      << "    lv2:microVersion 0 ;\n"
      << "    lv2:optionalFeature lv2:hardRTCapable , urid:map , opts:options , work:schedule ;\n"
      << "    opts:supportedOption bufsz:nominalBlockLength , bufsz:maxBlockLength ;\n"
      << "    lv2:extensionData state:interface , work:interface ;\n"
      << "    ui:ui <" << lv2e::kUiUri << "> ;\n"
      << "    lv2:port\n";
    // One channel gives the plain symbols "in" and "out", two give "in_l" and "in_r". The arrays
    // hold two entries, so an edition can have at most two channels.
    const char* side[2] = {e.channels == 1 ? "" : "_l", "_r"};
    const char* sideName[2] = {e.channels == 1 ? "" : " L", " R"};
    for (int c = 0; c < l.channels; ++c)
        writePort(o, l.inPort[c], "lv2:InputPort , lv2:AudioPort", ("in" + std::string(side[c])).c_str(),
                  "Input" + std::string(sideName[c]), "", false);
    for (int c = 0; c < l.channels; ++c)
        writePort(o, l.outPort[c], "lv2:OutputPort , lv2:AudioPort", ("out" + std::string(side[c])).c_str(),
                  "Output" + std::string(sideName[c]), "", false);
    writePort(o, l.latencyPort, "lv2:OutputPort , lv2:ControlPort", "latency", "Latency",
              "        lv2:designation lv2:latency ;\n"
              "        lv2:portProperty lv2:reportsLatency , lv2:integer ;\n"
              "        lv2:minimum 0 ;\n        lv2:maximum " +
                  std::to_string(kDelayLen) + " ;\n        units:unit units:frame ;\n",
              false);
    // A negative port number marks a parameter that has no port in this layout, and it is left out
    // of the description.
    for (int id = 0; id < kParamCount; ++id)
        if (l.paramPort[id] >= 0)
            writeParam(o, id, l.paramPort[id], false);
    for (int m = 0; m < lv2e::kMonitorCount; ++m)
        writeMonitor(o, m, l.monitorPort[m]);
    // The editor's click on the input peak line: a counter it steps, which
    // no host needs to show or automate.
    writePort(o, l.peakResetPort, "lv2:InputPort , lv2:ControlPort", "peak_reset", "Input peak reset",
              "        lv2:default 0 ;\n        lv2:minimum 0 ;\n        lv2:maximum " +
                  number(lv2e::kBlockWrap - 1) +
                  " ;\n        lv2:portProperty lv2:integer , pprops:notOnGUI , pprops:notAutomatic ;\n",
              false);
    // The host's export or bounce: the time between blocks is then no sign of
    // a stalled host, and the offline oversampling applies.
    writePort(o, l.freeWheelPort, "lv2:InputPort , lv2:ControlPort", "free_wheeling", "Free-wheeling",
              "        lv2:designation lv2:freeWheeling ;\n        lv2:default 0 ;\n        lv2:minimum 0 ;\n"
              "        lv2:maximum 1 ;\n"
              "        lv2:portProperty lv2:toggled , lv2:connectionOptional , pprops:notOnGUI , "
              "pprops:notAutomatic ;\n",
              true);
    o << "\n";
}

// Both the name of the file that main opens and the target of the manifest's seeAlso links, so the
// two cannot drift apart.
const char* kPresetFile = "presets.ttl";

// The manifest and the preset file both build the URI here, because a host joins the two
// descriptions by it. The key goes in unescaped, so it may hold only characters that a URI allows,
// and it must be unique among the presets.
std::string presetUri(const lv2e::Edition& e, const FactoryPreset& fp) {
    return std::string(e.uri) + "-preset-" + fp.key;
}

void writePresets(std::ostream& o) {
    o << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
      << "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
      << "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n";
    for (const lv2e::Edition& e : lv2e::EDITIONS) {
        // Each preset is written once per edition, since the URI and lv2:appliesTo name a single
        // plug-in; the values are the same for all editions.
        for (int k = 0; k < kFactoryPresetCount; ++k) {
            const FactoryPreset& fp = FACTORY_PRESETS[k];
            o << "<" << presetUri(e, fp) << ">\n"
              << "    a pset:Preset ;\n"
              << "    lv2:appliesTo <" << e.uri << "> ;\n"
              << "    rdfs:label " << quoted(fp.name) << " ;\n"
              << "    rdfs:comment " << quoted(fp.description) << " ;\n"
              << "    lv2:port";
            // The separator is written before an entry and not after it, so skipped parameters
            // leave no stray comma. With only ids 0 and 2 visible, 0 starts on a new line and 2 is
            // preceded by the comma.
            bool first = true;
            for (int id = 0; id < kParamCount; ++id) {
                // This test must agree with the layout's paramPort, which decides the ports in
                // writeEdition; otherwise a preset would name a symbol without a port, or leave a
                // port unset.
                if (!lv2e::paramVisible(id))
                    continue;
                o << (first ? "\n" : " ,\n") << "        [ lv2:symbol " << quoted(lv2e::paramSymbol(id))
                  << " ; pset:value " << number(fp.values[id]) << " ]";
                first = false;
            }
            o << " .\n\n";
        }
    }
}

} // namespace

// Returns 2 for a wrong argument count, 1 when a file could not be written and 0 on success, so a
// build step can stop on failure.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: keel_lv2_ttl BUNDLE_DIR BINARY_NAME UI_BINARY_NAME\n";
        return 2;
    }
    const std::string dir = argv[1];
    const std::string binary = argv[2];
    const std::string uiBinary = argv[3];
    const std::string ttl = "grundel-keelhorn.ttl";
    // The directory must already exist, as opening a stream does not create it. A failed open
    // raises no exception: the later writes do nothing and the error shows in the test at the end.
    std::ofstream manifest(dir + "/manifest.ttl");
    manifest << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
             << "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
             << "@prefix ui: <http://lv2plug.in/ns/extensions/ui#> .\n\n";
    // The editor: a child window of the host's window, driven by the host's
    // idle calls; it follows the host's resizes and reports its own size.
    manifest << "<" << lv2e::kUiUri << ">\n    a ui:X11UI ;\n    ui:binary <" << uiBinary << "> ;\n"
             << "    lv2:requiredFeature ui:idleInterface ;\n"
             << "    lv2:optionalFeature ui:parent , ui:resize , ui:touch ;\n"
             << "    lv2:extensionData ui:idleInterface , ui:resize .\n\n";
    // Hosts read the manifest first to learn what the bundle holds, and follow seeAlso for the
    // rest. The file names are relative and resolve against the bundle's directory.
    for (const lv2e::Edition& e : lv2e::EDITIONS)
        manifest << "<" << e.uri << ">\n    a lv2:Plugin ;\n    lv2:binary <" << binary << "> ;\n"
                 << "    rdfs:seeAlso <" << ttl << "> .\n\n";
    // The preset class is spelled out in full because the manifest declares no prefix for it.
    for (const lv2e::Edition& e : lv2e::EDITIONS)
        for (int k = 0; k < kFactoryPresetCount; ++k)
            manifest << "<" << presetUri(e, FACTORY_PRESETS[k]) << ">\n    a <http://lv2plug.in/ns/ext/presets#Preset> ;\n"
                     << "    lv2:appliesTo <" << e.uri << "> ;\n    rdfs:seeAlso <" << kPresetFile << "> .\n\n";
    std::ofstream presets(dir + "/" + kPresetFile);
    writePresets(presets);
    presets.close();
    std::ofstream desc(dir + "/" + ttl);
    // The prefixes must come before the first edition that uses them, and once is enough for the
    // whole file.
    desc << kPrefixes;
    for (const lv2e::Edition& e : lv2e::EDITIONS)
        writeEdition(desc, e);
    // Closing flushes the buffered text, so a full disk may show only now. The streams are
    // therefore closed before they are tested. After a failure, whatever was written stays in the
    // directory.
    manifest.close();
    desc.close();
    if (!manifest || !desc || !presets) {
        std::cerr << "keel_lv2_ttl: cannot write into " << dir << "\n";
        return 1;
    }
    return 0;
}
