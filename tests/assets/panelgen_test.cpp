// The generator behind the committed photograph: it runs, it is
// reproducible, and the committed file is what it renders today.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "assets/image.h"
#include "assets/panel.h"

namespace {

std::vector<unsigned char> readFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

#ifdef KEEL_PANELGEN
bool runPanelgen(const std::string& args) {
    const std::string cmd = std::string("\"") + KEEL_PANELGEN + "\" " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}
#endif

} // namespace

TEST(Panelgen, RendersTheCommittedPhotographReproducibly) {
#ifndef KEEL_PANELGEN
    GTEST_SKIP() << "panelgen is not built here (no Cairo)";
#else
    const std::filesystem::path dir = std::filesystem::path(KEEL_TEST_TMP) / "panelgen";
    std::filesystem::create_directories(dir);
    const auto a = dir / "a.jpg", b = dir / "b.jpg", png = dir / "a.png";
    std::filesystem::remove(a);
    std::filesystem::remove(png);
    const auto quoted = [](const std::filesystem::path& p) { return std::string(1, '"').append(p.string()).append(1, '"'); };
    ASSERT_TRUE(runPanelgen(quoted(a) + " " + quoted(png)));
    ASSERT_TRUE(runPanelgen(quoted(b)));
    EXPECT_TRUE(std::filesystem::file_size(png) > 0);

    const auto bytesA = readFile(a);
    EXPECT_EQ(bytesA, readFile(b)) << "two runs differ: the texture is not seeded";

    const Rgb fresh = decodeJpeg(bytesA.data(), bytesA.size());
    ASSERT_EQ(fresh.w, 1800);
    ASSERT_EQ(fresh.h, 260);

    // The committed photograph must be the generator's current output. Other
    // font builds may move lettering edges slightly, so compare pixels with
    // a tolerance instead of bytes.
    const Rgb committed = decodeJpeg(KEELPANEL_JPG, KEELPANEL_JPG_LEN);
    ASSERT_EQ(committed.px.size(), fresh.px.size());
    double diff = 0;
    for (size_t i = 0; i < fresh.px.size(); ++i)
        diff += std::abs(int(fresh.px[i]) - int(committed.px[i]));
    EXPECT_LT(diff / double(fresh.px.size()), 1.0)
        << "assets/panel.jpg is stale: rebuild it with the panel_jpg target";
#endif
}

TEST(Panelgen, RejectsBadArgumentsAndUnwritablePaths) {
#ifndef KEEL_PANELGEN
    GTEST_SKIP() << "panelgen is not built here (no Cairo)";
#else
    EXPECT_FALSE(runPanelgen(""));
    EXPECT_FALSE(runPanelgen("/nonexistent-dir/panel.jpg"));
#endif
}
