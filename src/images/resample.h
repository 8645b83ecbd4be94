// Scaling pictures down by area averaging: every pixel of the result is the
// mean of the part of the source it covers, fractions of pixels included.
// The source is fed a row at a time, so only the result and two rows of
// sums are held, however large the source.
#pragma once

#include <cstddef>
#include <vector>

namespace vellora {

class AreaScaler {
 public:
  // Scales `srcW` x `srcH` pixels of `channels` bytes each to `dstW` x
  // `dstH` (each at least 1 and at most the source's), into `out`, which
  // holds dstW * dstH * channels bytes and must outlive the scaler.
  AreaScaler(int srcW, int srcH, int dstW, int dstH, int channels, unsigned char* out);

  // The next source row: srcW * channels bytes. Rows past the last are
  // ignored.
  void addRow(const unsigned char* row);

  // Whether every source row has come, and so the whole result is written.
  bool done() const { return y_ >= srcH_; }

 private:
  // A source column's share of one result column.
  struct Part {
    int x;         // source column
    float weight;  // of the result column, in source pixels
  };

  void emit(int row);

  int srcW_, srcH_, dstW_, dstH_, channels_;
  unsigned char* out_;
  std::vector<int> firstPart_;  // per result column, its first Part; one more at the end
  std::vector<Part> parts_;
  std::vector<float> across_;   // the row being added, scaled across
  std::vector<float> sums_[2];  // the result row being filled, and the next
  double rowsPer_;              // source rows per result row
  float norm_;                  // 1 / the source area of one result pixel
  int y_ = 0;                   // source rows added
  int filling_ = 0;             // result row of sums_[0]
};

}  // namespace vellora
