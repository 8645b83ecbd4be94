// Proves the Windows libraries that scripts/windows-deps.sh builds: each test
// drives one library through the calls Vellora makes, in a static Windows
// executable run under Wine.
//   windows-deps-check.exe <DejaVuSans.ttf> <empty folder>

// httplib.h first: it includes winsock2.h, which must precede windows.h
// (from cairo-win32.h).
#include <httplib.h>
// clang-format off
#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo-win32.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gif_lib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <stb/stb_image.h>
#include <tiffio.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <zip.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

// Set once by main from the command line.
std::string font_path;
// Folder the tests write text.pdf, two.tif and bundle.zip into. Paths are joined with a backslash
// because the executable runs as a Windows program under Wine. main sets it before any test runs.
std::string out_dir;

// Reads the whole file in binary mode, so no CR/LF translation happens on Windows. A file that
// cannot be opened gives an empty string, which the Cairo test asserts against.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A 16×16 RGBA picture with a different value in every byte, so a codec that
// swaps channels or rows shows it.
std::vector<unsigned char> Picture() {
  // 16 × 16 pixels × 4 bytes is 1024 bytes. For example, pixel x=3, y=2 is R=48, G=32,
  // B=255−24−8=223, A=255.
  std::vector<unsigned char> rgba(16 * 16 * 4);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      unsigned char* p = &rgba[(y * 16 + x) * 4];
      p[0] = static_cast<unsigned char>(x * 16);
      p[1] = static_cast<unsigned char>(y * 16);
      p[2] = static_cast<unsigned char>(255 - x * 8 - y * 4);
      p[3] = 255;
    }
  }
  return rgba;
}

// Cairo's stream write callback. The closure is the std::string passed to
// cairo_pdf_surface_create_for_stream. It always returns success, so the PDF stream itself never
// fails.
cairo_status_t AppendToString(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Loads DejaVu Sans from memory, draws one line on each of two pages into an in-memory PDF, and
// writes it to disk. qpdf then checks the page count and that the font was embedded.
TEST(Cairo, PdfWithFreeTypeTextOpensInQpdf) {
  std::string font = ReadFile(font_path);
  ASSERT_FALSE(font.empty()) << font_path;
  FT_Library ft;
  ASSERT_EQ(FT_Init_FreeType(&ft), 0);
  FT_Face face;
  // A FreeType memory face reads from the caller's buffer, so `font` must outlive `face`. It does,
  // because FT_Done_Face runs before the test returns.
  ASSERT_EQ(FT_New_Memory_Face(ft, reinterpret_cast<const FT_Byte*>(font.data()),
                               static_cast<FT_Long>(font.size()), 0, &face),
            0);
  cairo_font_face_t* cairo_face = cairo_ft_font_face_create_for_ft_face(face, 0);

  std::string pdf;
  // 595 × 842 points is an A4 page.
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(AppendToString, &pdf, 595, 842);
  cairo_t* cr = cairo_create(surface);
  cairo_set_font_face(cr, cairo_face);
  cairo_set_font_size(cr, 24);
  // Each line is drawn at the same spot, and cairo_show_page ends the page after it. Two lines
  // therefore give the two pages qpdf is expected to count.
  for (const char* line : {"Vellora on Windows", "Second page"}) {
    cairo_move_to(cr, 72, 100);
    cairo_show_text(cr, line);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing the surface flushes the rest of the PDF into `pdf` through the callback. Write
  // errors show up only after this, so the status check must follow it.
  cairo_surface_finish(surface);
  ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);
  cairo_font_face_destroy(cairo_face);
  FT_Done_Face(face);
  FT_Done_FreeType(ft);

  std::string path = out_dir + "\\text.pdf";
  // The temporary ofstream is destroyed at the end of the statement, so the file is closed and
  // complete before qpdf opens it.
  std::ofstream(path, std::ios::binary) << pdf;
  QPDF q;
  q.processFile(path.c_str());
  EXPECT_EQ(QPDFPageDocumentHelper(q).getAllPages().size(), 2u);
  // The text is drawn in DejaVu Sans itself, embedded as a TrueType subset.
  bool embedded = false;
  for (auto& o : q.getAllObjects()) {
    // /FontFile2 marks a font descriptor with an embedded TrueType program. A subset's /FontName
    // carries a tag before "+", which is why this uses find rather than equality.
    if (o.isDictionary() && o.hasKey("/FontFile2") && o.hasKey("/FontName") &&
        o.getKey("/FontName").getName().find("DejaVuSans") != std::string::npos) {
      embedded = true;
    }
  }
  EXPECT_TRUE(embedded);
}

TEST(Cairo, Win32SurfacePaints) {
  // An 8×8 surface backed by a Windows DIB section.
  cairo_surface_t* surface = cairo_win32_surface_create_with_dib(CAIRO_FORMAT_RGB24, 8, 8);
  ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  // Flushing makes sure the drawing has reached the DIB's memory before its bytes are read.
  cairo_surface_flush(surface);
  cairo_surface_t* image = cairo_win32_surface_get_image(surface);
  ASSERT_NE(image, nullptr);
  uint32_t pixel;
  std::memcpy(&pixel, cairo_image_surface_get_data(image), 4);
  // RGB24 pixels are native 32-bit words with red in bits 16–23 and the top byte unused. That byte
  // is masked off, so pure red reads as 0xff0000.
  EXPECT_EQ(pixel & 0xffffff, 0xff0000u);
  cairo_surface_destroy(surface);
}

TEST(Images, PngRoundTripAlsoReadByStb) {
  std::vector<unsigned char> rgba = Picture();
  png_image out{};
  out.version = PNG_IMAGE_VERSION;
  out.width = out.height = 16;
  out.format = PNG_FORMAT_RGBA;
  // The first write, with a null buffer, only stores the size it needs in `size`. The second call
  // fills a buffer of that size.
  png_alloc_size_t size = 0;
  ASSERT_TRUE(png_image_write_to_memory(&out, nullptr, &size, 0, rgba.data(), 0, nullptr));
  std::vector<unsigned char> png(size);
  ASSERT_TRUE(png_image_write_to_memory(&out, png.data(), &size, 0, rgba.data(), 0, nullptr));

  png_image in{};
  in.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&in, png.data(), size));
  in.format = PNG_FORMAT_RGBA;
  // The format is set to RGBA before PNG_IMAGE_SIZE, so the buffer is 16×16×4 = 1024 bytes.
  std::vector<unsigned char> back(PNG_IMAGE_SIZE(in));
  ASSERT_TRUE(png_image_finish_read(&in, nullptr, back.data(), 0, nullptr));
  EXPECT_EQ(back, rgba);

  int w, h, n;
  // Asking for 4 channels makes stb return w*h*4 bytes whatever the file holds, so the result
  // compares directly with `rgba`.
  unsigned char* p = stbi_load_from_memory(png.data(), static_cast<int>(size), &w, &h, &n, 4);
  ASSERT_NE(p, nullptr) << stbi_failure_reason();
  EXPECT_EQ(std::vector<unsigned char>(p, p + w * h * 4), rgba);
  stbi_image_free(p);
}

TEST(Images, JpegRoundTrip) {
  std::vector<unsigned char> rgba = Picture();
  std::vector<unsigned char> rgb;
  // Copies bytes i to i+2 of each pixel and drops alpha, giving 768 RGB bytes.
  for (size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), &rgba[i], &rgba[i + 3]);

  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the output buffer and sets `jpeg` and `size`. It is released with std::free
  // after decoding.
  jpeg_mem_dest(&c, &jpeg, &size);
  c.image_width = c.image_height = 16;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  // Must come after jpeg_set_defaults, which would otherwise reset the quantisation tables.
  jpeg_set_quality(&c, 100, TRUE);
  // Full-resolution colour: halved chroma would blur the picture's steep
  // colour steps past any fair tolerance.
  for (int i = 0; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  jpeg_start_compress(&c, TRUE);
  // One row per call, and next_scanline advances after each. Row y starts at byte y × 48.
  while (c.next_scanline < 16) {
    JSAMPROW row = &rgb[c.next_scanline * 16 * 3];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);

  jpeg_decompress_struct d{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg, size);
  ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
  jpeg_start_decompress(&d);
  ASSERT_EQ(d.output_width, 16u);
  ASSERT_EQ(d.output_components, 3);
  std::vector<unsigned char> back(16 * 16 * 3);
  while (d.output_scanline < 16) {
    JSAMPROW row = &back[d.output_scanline * 16 * 3];
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  std::free(jpeg);
  // Lossy, but at quality 100 every sample stays close.
  for (size_t i = 0; i < rgb.size(); ++i) ASSERT_NEAR(back[i], rgb[i], 12) << "sample " << i;
}

TEST(Images, GifRoundTrip) {
  std::string gif;
  // Appends to the string given as UserData to EGifOpen. Returning n tells giflib that every byte
  // was written.
  auto write = [](GifFileType* g, const GifByteType* data, int n) {
    static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), n);
    return n;
  };
  int error = 0;
  GifFileType* out = EGifOpen(&gif, write, &error);
  ASSERT_NE(out, nullptr);
  GifColorType colors[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  // A 4×4 screen with 2 bits of colour resolution, background index 0, and the four-colour global
  // map.
  ASSERT_EQ(EGifPutScreenDesc(out, 4, 4, 2, 0, map), GIF_OK);
  ASSERT_EQ(EGifPutImageDesc(out, 0, 0, 4, 4, false, nullptr), GIF_OK);
  std::vector<GifPixelType> pixels(16);
  // Indices (i*7)%4 run 0, 3, 2, 1, and so on, so every colour of the map is used.
  for (int i = 0; i < 16; ++i) pixels[i] = static_cast<GifPixelType>((i * 7) % 4);
  for (int y = 0; y < 4; ++y) ASSERT_EQ(EGifPutLine(out, &pixels[y * 4], 4), GIF_OK);
  ASSERT_EQ(EGifCloseFile(out, &error), GIF_OK);
  GifFreeMapObject(map);

  // Keeps the read offset. The callback clamps each request to the bytes left, so a read past the
  // end returns fewer bytes rather than overrunning.
  struct Reader {
    std::string* data;
    size_t at = 0;
  } reader{&gif};
  auto read = [](GifFileType* g, GifByteType* buf, int n) {
    auto* r = static_cast<Reader*>(g->UserData);
    n = static_cast<int>(std::min<size_t>(n, r->data->size() - r->at));
    std::memcpy(buf, r->data->data() + r->at, n);
    r->at += n;
    return n;
  };
  GifFileType* in = DGifOpen(&reader, read, &error);
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(DGifSlurp(in), GIF_OK);
  ASSERT_EQ(in->ImageCount, 1);
  EXPECT_EQ(
      std::vector<GifPixelType>(in->SavedImages[0].RasterBits, in->SavedImages[0].RasterBits + 16),
      pixels);
  // Entry 3 of the map is (0, 0, 255).
  EXPECT_EQ(in->SColorMap->Colors[3].Blue, 255);
  DGifCloseFile(in, &error);
}

TEST(Images, TiffJpegAndDeflateRoundTrip) {
  std::vector<unsigned char> rgba = Picture();
  std::vector<unsigned char> rgb;
  for (size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), &rgba[i], &rgba[i + 3]);
  std::string path = out_dir + "\\two.tif";
  TIFF* out = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  // Two directories go into one file, first JPEG and then deflate. TIFFIsCODECConfigured fails the
  // test if the build left a codec out.
  for (int compression : {COMPRESSION_JPEG, COMPRESSION_ADOBE_DEFLATE}) {
    ASSERT_TRUE(TIFFIsCODECConfigured(static_cast<uint16_t>(compression))) << compression;
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, 16);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, 16);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // 16 rows per strip makes each picture a single strip.
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, 16);
    TIFFSetField(out, TIFFTAG_COMPRESSION, compression);
    if (compression == COMPRESSION_JPEG) TIFFSetField(out, TIFFTAG_JPEGQUALITY, 100);
    // Each row is 16 × 3 = 48 bytes.
    for (uint32_t y = 0; y < 16; ++y) ASSERT_EQ(TIFFWriteScanline(out, &rgb[y * 48], y, 0), 1);
    ASSERT_TRUE(TIFFWriteDirectory(out));
  }
  TIFFClose(out);

  TIFF* in = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(in, nullptr);
  // The tolerances follow the order the directories were written. JPEG is lossy and gets 12;
  // deflate is lossless and gets 0. TIFFReadDirectory moves to the second directory between
  // passes.
  for (int tolerance : {12, 0}) {
    std::vector<uint32_t> back(16 * 16);
    ASSERT_TRUE(TIFFReadRGBAImageOriented(in, 16, 16, back.data(), ORIENTATION_TOPLEFT, 0));
    for (int i = 0; i < 256; ++i) {
      ASSERT_NEAR(TIFFGetR(back[i]), rgb[i * 3], tolerance) << i;
      ASSERT_NEAR(TIFFGetB(back[i]), rgb[i * 3 + 2], tolerance) << i;
    }
    TIFFReadDirectory(in);
  }
  TIFFClose(in);
}

TEST(Images, WebpRoundTripAndDemux) {
  std::vector<unsigned char> rgba = Picture();
  uint8_t* webp = nullptr;
  // The stride is 16 × 4 = 64 bytes. The encoding is lossless, so the decoded bytes must equal the
  // input exactly.
  size_t size = WebPEncodeLosslessRGBA(rgba.data(), 16, 16, 64, &webp);
  ASSERT_GT(size, 0u);
  int w = 0, h = 0;
  uint8_t* back = WebPDecodeRGBA(webp, size, &w, &h);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(back, back + w * h * 4), rgba);
  WebPFree(back);

  // The demuxer reads the encoded bytes in place, so `webp` is freed only after WebPDemuxDelete.
  WebPData data{webp, size};
  WebPDemuxer* demux = WebPDemux(&data);
  ASSERT_NE(demux, nullptr);
  EXPECT_EQ(WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH), 16u);
  // A still image counts as one frame.
  EXPECT_EQ(WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT), 1u);
  WebPDemuxDelete(demux);
  WebPFree(webp);
}

TEST(Zip, DeflatedEntryReadsBack) {
  std::string path = out_dir + "\\bundle.zip";
  std::string text;
  // Two hundred near-identical lines compress well, which makes comp_size < size a reliable check
  // that deflate was applied.
  for (int i = 0; i < 200; ++i) text += "page " + std::to_string(i) + "\n";
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr) << error;
  // freep is 0, so libzip does not take ownership of the text buffer. The buffer must stay alive
  // until zip_close, which is when the entry is written.
  zip_source_t* src = zip_source_buffer(z, text.data(), text.size(), 0);
  zip_int64_t i = zip_file_add(z, "pages.txt", src, ZIP_FL_ENC_UTF_8);
  ASSERT_GE(i, 0);
  ASSERT_EQ(zip_set_file_compression(z, i, ZIP_CM_DEFLATE, 0), 0);
  ASSERT_EQ(zip_close(z), 0);

  z = zip_open(path.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(z, nullptr) << error;
  zip_stat_t st;
  ASSERT_EQ(zip_stat(z, "pages.txt", 0, &st), 0);
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  EXPECT_LT(st.comp_size, st.size);
  // Sized from the entry's uncompressed size, so a correct read fills it exactly.
  std::string back(st.size, '\0');
  zip_file_t* f = zip_fopen(z, "pages.txt", 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(zip_fread(f, back.data(), back.size()), static_cast<zip_int64_t>(text.size()));
  zip_fclose(f);
  zip_close(z);
  EXPECT_EQ(back, text);
}

// The properties live in the common library's code, so the stub data does.
TEST(Icu, PropertiesWithStubData) {
  EXPECT_TRUE(u_hasBinaryProperty(0x20, UCHAR_WHITE_SPACE));
  // U+3000 is the ideographic space.
  EXPECT_TRUE(u_hasBinaryProperty(0x3000, UCHAR_WHITE_SPACE));
  EXPECT_FALSE(u_hasBinaryProperty('A', UCHAR_WHITE_SPACE));
  EXPECT_TRUE(U_GET_GC_MASK(0x064B) & U_GC_M_MASK);   // Arabic fathatan
  EXPECT_TRUE(U_GET_GC_MASK(0x0667) & U_GC_ND_MASK);  // Arabic-Indic seven
  // U+05D0 is Hebrew alef, a letter.
  EXPECT_TRUE(U_GET_GC_MASK(0x05D0) & U_GC_L_MASK);
  EXPECT_FALSE(U_GET_GC_MASK('7') & U_GC_L_MASK);
  struct Case {
    UChar32 c;
    UScriptCode script;
  } cases[] = {{0x0627, USCRIPT_ARABIC},
               {0x05D0, USCRIPT_HEBREW},
               {'A', USCRIPT_LATIN},
               {0x4E2D, USCRIPT_HAN}};
  for (const Case& c : cases) {
    // ICU calls do nothing unless the incoming status is a success, so it is reset for each case.
    UErrorCode status = U_ZERO_ERROR;
    EXPECT_EQ(uscript_getScript(c.c, &status), c.script) << std::hex << c.c;
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  }
}

// A gzip-accepting GET against a server on a free loopback port, with the server listening on its
// own thread.
TEST(Http, ServesGzippedReplyOverLoopback) {
  httplib::Server server;
  std::string body(4000, 'v');
  server.Get("/ping", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread listener([&] { server.listen_after_bind(); });
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/ping", {{"Accept-Encoding", "gzip"}});
  // Stopping and joining before the assertions matters. An ASSERT returns early, and destroying a
  // still-joinable std::thread would terminate the program.
  server.stop();
  listener.join();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  // Content-Encoding shows the server compressed the body. The equality below then shows the
  // client inflated it back to the original.
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(res->body, body);
}

TEST(Json, ParsesAndWrites) {
  // nlohmann's default object keeps its keys sorted, so dump() writes "name" before "pages" with
  // the UTF-8 text unchanged.
  auto j = nlohmann::json::parse(R"({"pages":[1,3,5],"name":"résumé"})");
  EXPECT_THAT(j["pages"].get<std::vector<int>>(), ::testing::ElementsAre(1, 3, 5));
  EXPECT_EQ(j.dump(), R"({"name":"résumé","pages":[1,3,5]})");
}

}  // namespace

// InitGoogleTest runs first and removes its own flags from argv, so the count check sees only the
// font and the folder.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <font.ttf> <empty folder>\n", argv[0]);
    return 2;
  }
  font_path = argv[1];
  out_dir = argv[2];
  return RUN_ALL_TESTS();
}
