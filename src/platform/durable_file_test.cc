/*
 * Checks that writeFileFrom leaves either the whole file or none: a large stream arrives intact, a
 * source that fails midway leaves no file, and a missing folder fails at open.
 */
#include "platform/durable_file.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace vellora {
namespace {

using test::exists;
using test::readFile;
using test::TempDir;

TEST(WriteFileFromTest, CompleteOrNothing) {
  TempDir dir;
  std::string big(3 << 20, 'z');  // larger than the write buffer
  big[12345] = 'q';
  ASSERT_FALSE(writeFileFrom(dir / "ok", [&](const Sink& sink) {
    // Runs of 70000 bytes do not divide 1 MiB, so some runs are split across buffer flushes.
    for (size_t off = 0; off < big.size(); off += 70000)
      if (Error e = sink(big.data() + off, std::min<size_t>(70000, big.size() - off))) return e;
    return Error();
  }));
  EXPECT_EQ(readFile(dir / "ok"), big);

  Error err = writeFileFrom(dir / "half", [](const Sink& sink) {
    std::string chunk(1 << 20, 'a');
    sink(chunk.data(), chunk.size());
    // The second full run starts a background write before the error, yet the file is still
    // removed.
    sink(chunk.data(), chunk.size());
    return Error("connection reset");
  });
  EXPECT_EQ(err.message(), "connection reset");
  EXPECT_FALSE(exists(dir / "half"));

  EXPECT_TRUE(writeFileFrom(dir / "no/such/folder", [](const Sink&) { return Error(); }));
}

}  // namespace
}  // namespace vellora
