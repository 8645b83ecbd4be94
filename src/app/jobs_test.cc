// The body of a job start, decoded without a server.
#include <gtest/gtest.h>

#include "app/jobs.h"

namespace vellora {
namespace {

TEST(DecodeStart, RefusesWhatItCannotReadWithAMessage) {
  struct Case {
    std::string text;
    std::string error;  // "" when the request is read
  } cases[] = {
      {R"({"folder":"a","zip":true,"outDir":"/x"})", ""},
      {"null", ""},
      {R"({"folder":"a","other":1e999})", "number overflow parsing '1e999'"},
      {"-1e400", "number overflow parsing '-1e400'"},
      {"[1]", "json: the start request must be an object, not array"},
  };
  for (const auto& c : cases) {
    startRequest start;
    Error err = decodeStart(c.text, false, &start);
    EXPECT_EQ(err.message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace vellora
