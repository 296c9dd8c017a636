#include <cmath>
#include <cstring>
#include <string>

#include "fixture.h"

namespace {

const char* const kDefaults =
    "keelhorn state 1\n"
    "0=0\n1=5\n2=5\n3=5\n4=5\n5=5\n6=5\n7=0\n8=1\n9=0\n10=100\n11=0\n12=0\n13=8\n14=0\n15=0\n16=0\n17=0\n18=0\n19=0\n999=0\n"
    "end 21\n";

// Values a state that names no parameter leaves behind.
const double kMissing[20] = {0, 5, 5, 5, 5, 5, 5, 0, 1, 0, 100, 0, 0, 0, 0, 1, 0, 1, 0, 0};

} // namespace

struct State : PluginTest {
    std::string save() {
        std::string s;
        EXPECT_TRUE(khost::saveState(inst, s));
        return s;
    }
    void load(const std::string& text, size_t chunk = SIZE_MAX) { ASSERT_TRUE(khost::loadState(inst, text, chunk)); }
    double peak() {
        // The peak is only visible through a saved state's last line.
        std::string s = save();
        size_t at = s.find("999=");
        return at == std::string::npos ? NAN : std::strtod(s.c_str() + at + 4, nullptr);
    }
};

TEST_F(State, DefaultsSaveAsTheShortText) {
    ASSERT_NE(inst.state, nullptr);
    std::string s = save();
    EXPECT_EQ(s, kDefaults);
    EXPECT_EQ(s.size(), 122u);
}

TEST_F(State, RoundTripIsBitExact) {
    khost::EventList ev;
    ev.pushValue(1, 0.1);
    ev.pushValue(12, -7.123456789012345);
    ev.pushValue(10, 4999.999999999999);
    ev.pushValue(11, 2);
    inst.params->flush(inst.plugin, &ev.in, nullptr);
    load("999=0.30000000000000004\n" + std::string(""));  // also sets the peak
    inst.params->flush(inst.plugin, &ev.in, nullptr);
    std::string s = save();
    EXPECT_NE(s.find("1=0.10000000000000001\n"), std::string::npos) << s;

    khost::Instance other;
    ASSERT_TRUE(khost::create(module(), other));
    ASSERT_TRUE(khost::loadState(other, s, 7));  // short reads are joined
    for (clap_id id = 0; id < 20; ++id) {
        double a = 0, b = 0;
        other.params->get_value(other.plugin, id, &b);
        inst.params->get_value(inst.plugin, id, &a);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "id " << id;
    }
    std::string again;
    ASSERT_TRUE(khost::saveState(other, again));
    EXPECT_EQ(again, s);
}

TEST_F(State, MissingKeysTakeTheValuesOfOlderStates) {
    load("12=100\n");
    for (clap_id id = 0; id < 20; ++id)
        EXPECT_EQ(value(id), id == 12 ? 24 : kMissing[id]) << "id " << id;
    load("999=0.5\n");  // the peak line alone: every parameter takes its missing value
    for (clap_id id = 0; id < 20; ++id)
        EXPECT_EQ(value(id), kMissing[id]) << "id " << id;
    EXPECT_EQ(peak(), 0.5);
}

TEST_F(State, LinesThatAreIgnoredOrClamped) {
    struct Case {
        const char* text;
        clap_id id;
        double value;
    } cases[] = {
        {"8=inf\n", 8, 1},           // non-finite: ignored, then the missing value
        {"8=nan\n8=0\n", 8, 0},      // a later line for the same key wins
        {"8=0\n8=nan\n", 8, 0},
        {"3=7\r\n", 3, 7},           // carriage returns stop the number
        {"3=7", 3, 7},               // a last line without line feed counts
        {"3=-4\n", 3, 0},
        {"10=0\n", 10, 1},
        {"21=3\n1000=3\n-1=3\n8=0\n", 1, 5},
        {"garbage\n==\n=4\n8=0\n", 0, 2},  // no number before the "=" is key 0; 4 clamps to 2
        {"  2 =  9.5 junk\n", 2, 9.5},
        {"13=abc\n", 13, 0},          // unparsable value gives 0, which is in range
        {"16=2.7\n", 16, 2},
    };
    for (const Case& c : cases) {
        load(c.text);
        EXPECT_EQ(value(c.id), c.value) << "state '" << c.text << "'";
    }
}

// A NUL byte is one more byte of its line: the key before it and the "=" and
// value after it are still read, like any other garbage around a number.
TEST_F(State, NulBytesInsideALine) {
    load(std::string("3\0x=7\n5=\0 9\n\0\0=1.5\n", 19));
    EXPECT_EQ(value(3), 7);
    EXPECT_EQ(value(5), 0);  // the value text ends at the NUL: no number, 0
    EXPECT_EQ(value(0), 1.5);  // no number before the "=": key 0
}

TEST_F(State, PeakLine) {
    struct Case {
        const char* text;
        double peak;
    } cases[] = {{"999=5000\n", 1000}, {"999=-1\n", 0}, {"999=nan\n", 0}, {"999=inf\n", 0}, {"999=0.25\n", 0.25}, {"1=3\n", 0}};
    for (const Case& c : cases) {
        load(c.text);
        EXPECT_EQ(peak(), c.peak) << c.text;
    }
}

TEST_F(State, OversizedStatesAreRefusedWithoutChange) {
    load("1=9\n");
    std::string big = "1=2\n" + std::string(65537 - 4, ' ');
    ASSERT_EQ(big.size(), 65537u);
    EXPECT_FALSE(khost::loadState(inst, big));
    EXPECT_EQ(value(1), 9);
    std::string fits = "1=2\n" + std::string(65536 - 4, '#');
    EXPECT_TRUE(khost::loadState(inst, fits, 1000));
    EXPECT_EQ(value(1), 2);
}

namespace {

struct Sink {
    std::string got;
    int calls = 0;
    int failAt = -1;     // call number that fails
    size_t maxWrite = 5; // bytes taken per call
};

int64_t sinkWrite(const clap_ostream_t* s, const void* buf, uint64_t size) {
    Sink& k = *static_cast<Sink*>(s->ctx);
    if (k.calls++ == k.failAt)
        return -1;
    size_t n = std::min<size_t>(size_t(size), k.maxWrite);
    k.got.append(static_cast<const char*>(buf), n);
    return int64_t(n);
}

} // namespace

TEST_F(State, ShortAndFailingStreams) {
    Sink partial;
    clap_ostream_t os{&partial, sinkWrite};
    EXPECT_TRUE(inst.state->save(inst.plugin, &os));
    EXPECT_EQ(partial.got, kDefaults) << "short writes continue with the rest";

    Sink broken;
    broken.failAt = 2;
    clap_ostream_t bs{&broken, sinkWrite};
    EXPECT_FALSE(inst.state->save(inst.plugin, &bs));
    EXPECT_EQ(broken.got.size(), 10u) << "what was written stays written";

}

namespace {

// A stream that hands out its text, then reports an error.
struct Broken {
    std::string text;
    size_t pos = 0;
};

int64_t brokenRead(const clap_istream_t* s, void* buf, uint64_t size) {
    Broken& b = *static_cast<Broken*>(s->ctx);
    const size_t n = std::min<size_t>(size_t(size), b.text.size() - b.pos);
    if (n == 0)
        return -1;
    std::memcpy(buf, b.text.data() + b.pos, n);
    b.pos += n;
    return int64_t(n);
}

} // namespace

// A load that reads nothing of ours is no state of this plug-in: it fails and
// changes nothing (rather than succeeding with the fill-in values of an old
// state: full supply, no mismatch, the fixed input reference).
TEST_F(State, StatesWithNothingOfOursAreRefusedWithoutChange) {
    const std::string before = "1=9\n12=-3\n15=0\n17=0\n999=0.25\n";
    load(before);
    const std::string saved = save();
    const char* const refused[] = {
        "", "\n\n\n", "garbage", "21=3\n1000=3\n-1=3\n", "==\n=4\n", "gain=0.5\nmode=1\n", "<state/>",
    };
    for (const char* text : refused) {
        EXPECT_FALSE(khost::loadState(inst, text)) << "state '" << text << "'";
        EXPECT_EQ(save(), saved) << "state '" << text << "'";
    }
    // Streams that report an error, at once or after a whole state of ours.
    for (const std::string& text : {std::string(), saved}) {
        Broken b{text};
        clap_istream_t is{&b, brokenRead};
        EXPECT_FALSE(inst.state->load(inst.plugin, &is)) << "after " << text.size() << " bytes";
        EXPECT_EQ(save(), saved);
    }
    // One line of ours is a state: the rest takes the values of older states.
    load("garbage\n8=inf\n");
    EXPECT_EQ(value(1), 5);
    EXPECT_EQ(value(15), 1);
    EXPECT_EQ(peak(), 0);
}

// The load runs on the main thread and starts the rebuild itself: no
// callback is asked for (the sturdy-host tests follow the rebuild through).
TEST_F(State, LoadingANewConfigurationWhileActiveStartsTheRebuild) {
    ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000, 1, 256));
    khost::serveCallback(inst);
    inst.host.callbackRequests = 0;
    load(kDefaults);  // same configuration as running
    EXPECT_EQ(inst.host.callbackRequests.load(), 0);
    load("11=2\n");   // 4x with the full supply
    EXPECT_EQ(inst.host.callbackRequests.load(), 0);
    inst.plugin->deactivate(inst.plugin);
}

// A state cut off anywhere is refused and changes nothing: every prefix of a
// saved state but the one that lacks only the last line feed, and a state
// that lost a line on its way. The values saved are none of the defaults or
// fill-ins, so a cut that loaded would show. States without the format line
// (all saved before it existed) still load line by line, as the other tests
// here show.
TEST_F(State, CutOffStatesAreRefusedWithoutChange) {
    load("1=1\n2=2\n3=3\n4=4\n5=6\n6=7\n8=0\n9=1\n10=250\n11=1\n12=-5\n13=3\n14=1\n15=1\n16=2\n17=0\n18=1\n19=2\n999=0.125\n");
    const std::string full = save();
    ASSERT_EQ(full.rfind("keelhorn state 1\n", 0), 0u) << full;
    ASSERT_EQ(full.substr(full.size() - 7), "end 21\n");
    load(kDefaults);
    const std::string defaults = save();
    for (size_t n = 0; n + 1 < full.size(); ++n) {
        EXPECT_FALSE(khost::loadState(inst, full.substr(0, n), 13)) << n << " of " << full.size() << " bytes";
        ASSERT_EQ(save(), defaults) << n << " bytes changed the instance";
    }
    std::string lost = full;
    lost.erase(lost.find("\n10="), lost.find('\n', lost.find("\n10=") + 1) - lost.find("\n10="));
    std::string wrongCount = full;
    wrongCount.replace(wrongCount.size() - 3, 2, "22");
    for (const std::string& bad : {lost, wrongCount, std::string("keelhorn state 1\nend 0"), full + "1=5\n"}) {
        EXPECT_FALSE(khost::loadState(inst, bad)) << bad;
        EXPECT_EQ(save(), defaults);
    }
    // Complete states load: without the last line feed, with CR LF line ends,
    // and with blank or NUL padding after them.
    std::string crlf;
    for (char c : full)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const std::string complete[] = {full, full.substr(0, full.size() - 1), crlf, full + "\n\n  \t", full + std::string(40, '\0')};
    for (const std::string& good : complete) {
        load(kDefaults);
        load(good, 5);
        EXPECT_EQ(save(), full) << good;
    }
}

namespace {

// A stream that copies what it holds but reports a larger count than asked for.
struct Boastful {
    std::string text;
    size_t pos = 0;
    int64_t extra = 0;  // added to the true count (INT64_MAX: report that)
};

int64_t boastfulRead(const clap_istream_t* s, void* buf, uint64_t size) {
    Boastful& b = *static_cast<Boastful*>(s->ctx);
    const size_t n = std::min<size_t>(size_t(size), b.text.size() - b.pos);
    std::memcpy(buf, b.text.data() + b.pos, n);
    b.pos += n;
    if (n == 0)
        return 0;
    return b.extra == INT64_MAX ? INT64_MAX : int64_t(size) + b.extra;
}

int64_t boastfulWrite(const clap_ostream_t* s, const void* buf, uint64_t size) {
    Boastful& b = *static_cast<Boastful*>(s->ctx);
    b.text.append(static_cast<const char*>(buf), std::min<size_t>(size_t(size), 4));
    return b.extra == INT64_MAX ? INT64_MAX : int64_t(size) + b.extra;
}

} // namespace

// A stream that claims to have read or written more bytes than it was asked
// for has not said what it did: the load refuses (and never parses the
// buffer's unwritten bytes), the save answers false.
TEST_F(State, StreamsThatReportMoreThanAskedAreNotTrusted) {
    load("1=9\n");
    const std::string saved = save();
    for (int64_t extra : {int64_t(1), int64_t(1000), INT64_MAX}) {
        SCOPED_TRACE(extra);
        for (const std::string& text : {std::string(kDefaults), std::string("1=2\n")}) {
            Boastful b{text, 0, extra};
            clap_istream_t is{&b, boastfulRead};
            EXPECT_FALSE(inst.state->load(inst.plugin, &is));
            EXPECT_EQ(save(), saved);
        }
        Boastful w{std::string(), 0, extra};
        clap_ostream_t os{&w, boastfulWrite};
        EXPECT_FALSE(inst.state->save(inst.plugin, &os));
        EXPECT_EQ(w.text.size(), 4u) << "the save stops at the first write it cannot count";
    }
}
