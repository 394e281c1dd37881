// Build tool: writes a C++ source with the start page compressed by Brotli,
// the icon PNG as it stands and the same icon decoded to raw RGBA, so that the
// window icon and the application icon cannot drift apart. It also scales the
// icon to the sizes window managers and task switchers show, so the program
// does no scaling at start.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Small to large: the sizes desktops ask for, all of which fit in one X
// property request together.
constexpr int SCALED_SIZES[] = {16, 24, 32, 48, 64, 128, 256};

// Rows packed tightly, 4 bytes a pixel.
std::vector<unsigned char> packed_rgba(const GdkPixbuf* pixbuf) {
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const unsigned char* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::vector<unsigned char> rgba;
    rgba.reserve(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        rgba.insert(rgba.end(), pixels + y * stride, pixels + y * stride + width * 4);
    return rgba;
}

// Every scaled size after the other, smallest first.
std::vector<unsigned char> scaled_rgba(const GdkPixbuf* pixbuf) {
    std::vector<unsigned char> all;
    for (int size : SCALED_SIZES) {
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, size, size, GDK_INTERP_HYPER);
        if (!scaled) throw std::runtime_error("cannot scale icon");
        const auto rgba = packed_rgba(scaled);
        all.insert(all.end(), rgba.begin(), rgba.end());
        g_object_unref(scaled);
    }
    return all;
}

void write_array(std::ostream& out, const char* name, const unsigned char* data, size_t size) {
    out << "alignas(16) extern const unsigned char " << name << "[] = {";
    for (size_t i = 0; i < size; ++i) {
        if (i % 24 == 0) out << "\n";
        out << static_cast<unsigned>(data[i]) << ",";
    }
    out << "\n};\nextern const std::size_t " << name << "_size = " << size << ";\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tw_embed index.html icon.png out.cpp\n");
        return 2;
    }
    try {
        std::string html = read_file(argv[1]);
        std::vector<unsigned char> compressed(BrotliEncoderMaxCompressedSize(html.size()));
        size_t compressed_size = compressed.size();
        if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                   html.size(), reinterpret_cast<const uint8_t*>(html.data()),
                                   &compressed_size, compressed.data()))
            throw std::runtime_error("brotli compression failed");

        std::string png = read_file(argv[2]);
        GError* error = nullptr;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(argv[2], &error);
        if (!pixbuf) throw std::runtime_error(error ? error->message : "cannot decode icon");
        if (gdk_pixbuf_get_n_channels(pixbuf) != 4 || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
            throw std::runtime_error("icon must be 8-bit RGBA");
        const int width = gdk_pixbuf_get_width(pixbuf);
        const int height = gdk_pixbuf_get_height(pixbuf);
        const std::vector<unsigned char> rgba = packed_rgba(pixbuf);
        const std::vector<unsigned char> scaled = scaled_rgba(pixbuf);
        g_object_unref(pixbuf);

        std::ostringstream out;
        out << "// Generated at build time; do not edit.\n#include <cstddef>\n"
               "namespace tw::config::embedded {\n";
        write_array(out, "index_html_br", compressed.data(), compressed_size);
        write_array(out, "icon_png", reinterpret_cast<const unsigned char*>(png.data()), png.size());
        write_array(out, "icon_rgba", rgba.data(), rgba.size());
        write_array(out, "icon_scaled_rgba", scaled.data(), scaled.size());
        out << "extern const unsigned icon_width = " << width << ";\n"
            << "extern const unsigned icon_height = " << height << ";\n"
            << "extern const unsigned icon_scaled_sizes[] = {";
        for (int size : SCALED_SIZES) out << size << ",";
        out << "};\nextern const std::size_t icon_scaled_count = " << std::size(SCALED_SIZES)
            << ";\n}\n";
        std::ofstream(argv[3], std::ios::binary) << out.str();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tw_embed: %s\n", e.what());
        return 1;
    }
    return 0;
}
