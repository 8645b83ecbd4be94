// Images to PDF over HTTP against the real executable: names and notes of
// the result, page sizes, every accepted format, and the refusals that must
// leave the output folder untouched.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "server_process.h"

namespace vellora::test {
namespace {

using json = nlohmann::json;

class ImagesToPdfTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = ServerProcess::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Posts the images with the options; the result goes to this test's own
  // output folder unless `fields` names another.
  FormReply post(const std::vector<Upload>& files, std::map<std::string, std::string> fields = {}) {
    fields.emplace("outDir", out_.path());
    return postForm(*server_, "/api/images-to-pdf", files, fields);
  }

  // An image made by ImageMagick from its arguments, the last naming the
  // format ("JPG:", "PNG24:", ...).
  std::string image(std::vector<std::string> args) {
    std::string target = args.back() + work_ / "img";
    args.back() = target;
    args.insert(args.begin(), "/usr/bin/convert");
    auto r = runCommand(args);
    if (r.exitCode != 0) throw std::runtime_error("convert failed: " + r.err);
    return readFile(work_ / "img");
  }

  // Page sizes in points, as poppler reads them.
  std::vector<std::pair<double, double>> pageSizes(const std::string& pdf) {
    auto r = runCommand({"pdfinfo", "-f", "1", "-l", "999", pdf});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::pair<double, double>> sizes;
    std::regex line(R"(Page +\d+ size: +([\d.]+) x ([\d.]+) pts)");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it)
      sizes.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
    return sizes;
  }

  static ServerProcess* server_;
  TempDir out_, work_;
};

ServerProcess* ImagesToPdfTest::server_ = nullptr;

// An APP1 segment with nothing but the EXIF orientation, put right after
// the JPEG's start marker.
std::string withOrientation(const std::string& jpeg, char orientation) {
  std::string tiff("MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 19);
  tiff += orientation;
  tiff += std::string(6, '\0');
  std::string data = std::string("Exif\0\0", 6) + tiff;
  std::string seg = std::string("\xFF\xE1", 2) + char((data.size() + 2) >> 8) +
                    char((data.size() + 2) & 0xFF) + data;
  return jpeg.substr(0, 2) + seg + jpeg.substr(2);
}

TEST_F(ImagesToPdfTest, JpegsBecomeOnePdfWithAPagePerImage) {
  std::string a = image({"-size", "120x80", "gradient:red-blue", "JPG:"});
  std::string b = image({"-size", "50x70", "xc:green", "JPG:"});
  // Stored 90x60, to be shown turned a quarter clockwise: 60x90 upright.
  std::string c = withOrientation(image({"-size", "90x60", "plasma:", "JPG:"}), 6);

  FormReply r = post({{"a.jpg", a}, {"b.jpg", b}, {"c.jpg", c}}, {{"pageSize", "fit"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const std::string pdf = out_ / "a + 2 more.pdf";
  EXPECT_EQ(r.body, json({{"files", {pdf}}, {"dir", out_.path()}, {"note", "3 image(s) → 1 PDF"}}));
  EXPECT_EQ(runCommand({"qpdf", "--check", pdf}).exitCode, 0);
  using Size = std::pair<double, double>;
  EXPECT_EQ(pageSizes(pdf), (std::vector<Size>{{120, 80}, {50, 70}, {60, 90}}));

  // The JPEG data is carried over byte for byte.
  TempDir x;
  ASSERT_EQ(runCommand({"pdfimages", "-j", pdf, x / "img"}).exitCode, 0);
  EXPECT_TRUE(readFile(x / "img-000.jpg") == a);
  EXPECT_TRUE(readFile(x / "img-002.jpg") == c);

  // The same request again gets a free name beside the first result.
  r = post({{"a.jpg", a}, {"b.jpg", b}, {"c.jpg", c}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["files"], json({out_ / "a + 2 more (2).pdf"}));
  EXPECT_EQ(listFiles(out_.path()),
            (std::vector<std::string>{"a + 2 more (2).pdf", "a + 2 more.pdf"}));
}

TEST_F(ImagesToPdfTest, PageSizeNamesPaperOnlyWhenSpelledExactly) {
  std::string scan = image({"-size", "400x300", "xc:navy", "PNG24:"});
  const double a4w = 595.28, a4h = 841.89;
  struct Case {
    std::map<std::string, std::string> fields;
    double w, h;
  } cases[] = {
      {{{"pageSize", "A4"}}, a4w, a4h},  {{{"pageSize", "Letter"}}, 612, 792},
      {{{"pageSize", "a4"}}, 400, 300},  {{{"pageSize", "letter"}}, 400, 300},
      {{{"pageSize", "fit"}}, 400, 300}, {{}, 400, 300},
  };
  int n = 0;
  for (auto& c : cases) {
    FormReply r = post({{"scan.png", scan}}, c.fields);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    std::string want =
        n++ == 0 ? out_ / "scan.pdf" : out_ / ("scan (" + std::to_string(n) + ").pdf");
    EXPECT_EQ(r.body["files"], json({want}));
    EXPECT_EQ(r.body["note"], "1 image(s) → 1 PDF");
    auto sizes = pageSizes(want);
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_NEAR(sizes[0].first, c.w, 0.01) << r.body.dump();
    EXPECT_NEAR(sizes[0].second, c.h, 0.01) << r.body.dump();
  }
}

TEST_F(ImagesToPdfTest, EveryAcceptedFormatBecomesAPage) {
  std::vector<Upload> files = {
      // A PNG under a JPEG's name counts as the PNG it is.
      {"photo.jpg", image({"-size", "40x30", "xc:orange", "PNG24:"})},
      {"anim.gif", image({"-size", "30x20", "xc:red", "xc:blue", "-loop", "0", "GIF:"})},
      {"old.bmp", image({"-size", "20x20", "xc:purple", "BMP3:"})},
      {"two.tiff", image({"-size", "25x15", "xc:teal", "xc:gold", "TIFF:"})},
      {"new.webp", image({"-size", "35x10", "xc:pink", "WEBP:"})},
      {"clear.png", image({"-size", "30x30", "xc:#ff000080", "PNG32:"})},
  };
  FormReply r = post(files);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const std::string pdf = out_ / "photo + 5 more.pdf";
  EXPECT_EQ(r.body["files"], json({pdf}));
  EXPECT_EQ(r.body["note"], "6 image(s) → 1 PDF");
  using Size = std::pair<double, double>;
  EXPECT_EQ(pageSizes(pdf),
            (std::vector<Size>{{40, 30}, {30, 20}, {20, 20}, {25, 15}, {35, 10}, {30, 30}}));
  // One image per page, and a soft mask for the half-transparent PNG only.
  auto list = runCommand({"pdfimages", "-list", pdf});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  int images = 0, masks = 0;
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string page, num, type;
    fields >> page >> num >> type;
    images += type == "image";
    masks += type == "smask";
  }
  EXPECT_EQ(images, 6);
  EXPECT_EQ(masks, 1);
}

TEST_F(ImagesToPdfTest, RefusalsNameTheImageAndWriteNothing) {
  std::string jpg = image({"-size", "30x20", "xc:white", "JPG:"});
  // A PNG header that claims 20001 x 10000 pixels and holds nothing else.
  std::string huge("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x4e\x21\0\0\x27\x10\x08\x02\0\0\0\0\0\0\0",
                   33);
  struct Case {
    std::vector<Upload> files;
    std::string error;
  } cases[] = {
      {{{"a.jpg", jpg}, {"b.png", "not an image at all\n"}, {"c.jpg", jpg}},
       "\"b.png\" isn't a readable image (supported: JPG, PNG, GIF, BMP, TIFF, WEBP)"},
      {{{"photo.png", "just text\n"}},
       "\"photo.png\" isn't a readable image (supported: JPG, PNG, GIF, BMP, TIFF, WEBP)"},
      {{{"a.jpg", jpg}, {"photo.png", huge}},
       "\"photo.png\" is 20001×10000 pixels, which is too large. Resize it below 200 megapixels"},
      {{{"cut.gif", std::string("GIF89a\x10\0\x10\0\x80\0\0", 13)}}, "couldn't read \"cut.gif\": "},
  };
  for (auto& c : cases) {
    FormReply r = post(c.files);
    EXPECT_EQ(r.status, 400);
    std::string error = r.body.value("error", "");
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    EXPECT_EQ(r.body.size(), 1u);
    EXPECT_TRUE(listFiles(out_.path()).empty()) << c.error;
  }
}

}  // namespace
}  // namespace vellora::test
