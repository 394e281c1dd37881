/*
 * Tests the shell's built-in configuration: identity and app config values, version parsing, the
 * asset table, and the embedded icons. The PNG icon must decode to the stored 512×512 RGBA. The
 * scaled icons must sit back to back in one buffer from 16 to 256 pixels, each showing transparent
 * corners and an opaque ring and face.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstring>

#include "config/app_context.hpp"
#include "config/assets.hpp"
#include "config/embedded.hpp"
#include "config/identity.hpp"
#include "framework/context.hpp"

using namespace tw;

TEST(Identity, CarriesTheProductIdentity) {
    auto id = config::app_identity();
    EXPECT_EQ(id.name, "Tarnwick");
    EXPECT_EQ(id.package_name, "tarnwick-shell");
    EXPECT_EQ(id.authors, "");
    // 74 bytes but 72 UTF-8 characters, so multibyte characters add two bytes.
    EXPECT_EQ(id.description.size(), 74u);
    EXPECT_EQ(g_utf8_strlen(id.description.c_str(), -1), 72);
    EXPECT_EQ(id.version, (fw::SemVer{1, 0, 0, "", ""}));
    EXPECT_TRUE(id.version.pre_release.empty());
    // Repeated calls give equal identities.
    EXPECT_EQ(config::app_identity(), id);
    auto cfg = config::app_config();
    EXPECT_EQ(cfg.identifier, "app.tarnwick.workspace");
    EXPECT_EQ(cfg.version, "1.0.0");
}

TEST(SemVer, ParsesTheGrammarAndRejectsTheRest) {
    struct Case {
        const char* text;
        std::optional<fw::SemVer> want;
    };
    // Leading zeros are rejected in the core numbers and in numeric pre-release parts. Empty
    // pre-release, build or dotted parts are rejected. The maximum 64-bit value is accepted and
    // one more is rejected.
    const Case cases[] = {
        {"1.0.0", fw::SemVer{1, 0, 0, "", ""}},
        {"10.20.30", fw::SemVer{10, 20, 30, "", ""}},
        {"1.0.0-alpha.1", fw::SemVer{1, 0, 0, "alpha.1", ""}},
        {"1.0.0-0.3.7+build.5", fw::SemVer{1, 0, 0, "0.3.7", "build.5"}},
        {"1.0.0+001", fw::SemVer{1, 0, 0, "", "001"}},
        {"18446744073709551615.0.0", fw::SemVer{18446744073709551615ull, 0, 0, "", ""}},
        {"1.0", std::nullopt},
        {"1.0.0.0", std::nullopt},
        {"01.0.0", std::nullopt},
        {"1.0.0-01", std::nullopt},
        {"1.0.0-", std::nullopt},
        {"1.0.0+", std::nullopt},
        {"1.0.0-a..b", std::nullopt},
        {"v1.0.0", std::nullopt},
        {" 1.0.0", std::nullopt},
        {"18446744073709551616.0.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(fw::parse_semver(c.text), c.want) << c.text;
}

TEST(AssetTable, LooksUpTheStartPageByExactKeyOnly) {
    auto table = config::asset_table();
    EXPECT_EQ(table.keys(), std::vector<std::string>{"/index.html"});
    auto page = table.get("/index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_NE(page->find("<title>Tarnwick Studio</title>"), std::string::npos);
    // Lookup is exact: no added slash, case folding, trimming, root default or other keys.
    for (const char* key : {"index.html", "/", "/INDEX.HTML", "/index.html ", "/icon.png", ""})
        EXPECT_FALSE(table.get(key).has_value()) << key;
    EXPECT_TRUE(table.csp_hashes("/index.html").empty());
}

TEST(AssetTable, RoundTripsTheSourceFile) {
    // TW_SOURCE_DIR comes from the build; the stored page must equal the file on disk byte for
    // byte.
    std::FILE* f = std::fopen(TW_SOURCE_DIR "/packaging/shell/dist/index.html", "rb");
    ASSERT_NE(f, nullptr);
    std::string source;
    char buf[4096];
    // Reads 4 KiB chunks until fread returns 0.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) source.append(buf, n);
    std::fclose(f);
    EXPECT_EQ(config::asset_table().get("/index.html"), source);
}

TEST(AssetTable, CorruptStreamYieldsNothing) {
    static const unsigned char garbage[] = {0xff, 0xff, 0xff, 0x00, 0x12};
    // Bytes that don't decode as an asset stream give no value instead of a partial page.
    fw::AssetTable table({{"/x", garbage, sizeof garbage}});
    EXPECT_FALSE(table.get("/x").has_value());
}

TEST(Icons, PngDecodesToExactlyTheWindowIcon) {
    // Wraps the static bytes without copying; nullptr means nothing is freed.
    GInputStream* in = g_memory_input_stream_new_from_data(config::embedded::icon_png,
                                                           config::embedded::icon_png_size, nullptr);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
    g_object_unref(in);
    ASSERT_NE(pixbuf, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 512);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 512);
    ASSERT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 4);
    ASSERT_EQ(config::embedded::icon_rgba_size, 512u * 512u * 4u);
    // The pixbuf's rows may be padded past 512 × 4 bytes, so rows are compared one at a time
    // against the tightly packed embedded copy.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const unsigned char* pixels = gdk_pixbuf_read_pixels(pixbuf);
    bool same = true;
    for (int y = 0; y < 512 && same; ++y)
        same = std::memcmp(pixels + y * stride, config::embedded::icon_rgba + y * 512 * 4, 512 * 4) == 0;
    EXPECT_TRUE(same);
    g_object_unref(pixbuf);
}

// Each scaled icon must be the crest at its own size: a mis-sized or
// mis-placed slice shows the disc where the transparent corners belong.
TEST(Icons, ScaledWindowIconsAreTheCrestAtEachSize) {
    // Each icon points into icon_scaled_rgba after the pixels of the smaller ones: 16 starts at 0,
    // 24 at 256 pixels, 32 at 832.
    const fw::Context context = config::build_app_context(config::asset_table());
    const std::vector<std::uint32_t> expected_sizes = {16, 24, 32, 48, 64, 128, 256};
    ASSERT_EQ(context.scaled_window_icons.size(), expected_sizes.size());
    std::size_t pixels_seen = 0;
    for (std::size_t i = 0; i < expected_sizes.size(); ++i) {
        const fw::RawImage& icon = context.scaled_window_icons[i];
        const std::uint32_t size = expected_sizes[i];
        SCOPED_TRACE("size " + std::to_string(size));
        ASSERT_EQ(icon.width, size);
        ASSERT_EQ(icon.height, size);
        EXPECT_EQ(icon.rgba, config::embedded::icon_scaled_rgba + pixels_seen * 4);
        // Alpha is byte 3 of the pixel at row-major index y × size + x.
        auto alpha = [&](std::uint32_t x, std::uint32_t y) { return icon.rgba[(y * size + x) * 4 + 3]; };
        for (auto [x, y] : {std::pair{0u, 0u}, {size - 1, 0u}, {0u, size - 1}, {size - 1, size - 1}})
            EXPECT_EQ(alpha(x, y), 0) << "corner " << x << "," << y;
        // The ring, left of the middle, and the face in the middle are opaque.
        EXPECT_EQ(alpha(size / 16 + 1, size / 2), 255);
        EXPECT_EQ(alpha(size / 2, size / 2), 255);
        pixels_seen += std::size_t{size} * size;
    }
    // 90176 pixels in all from 16² through 256², so the buffer holds 360704 bytes with nothing
    // left over.
    EXPECT_EQ(pixels_seen * 4, config::embedded::icon_scaled_rgba_size);
}
