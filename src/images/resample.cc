#include "images/resample.h"

#include <algorithm>
#include <cmath>

namespace vellora {

AreaScaler::AreaScaler(int srcW, int srcH, int dstW, int dstH, int channels, unsigned char* out)
    : srcW_(srcW), srcH_(srcH), dstW_(dstW), dstH_(dstH), channels_(channels), out_(out) {
  const double colsPer = static_cast<double>(srcW) / dstW;
  rowsPer_ = static_cast<double>(srcH) / dstH;
  norm_ = static_cast<float>(1.0 / (colsPer * rowsPer_));
  firstPart_.reserve(static_cast<size_t>(dstW) + 1);
  for (int j = 0; j < dstW; ++j) {
    firstPart_.push_back(static_cast<int>(parts_.size()));
    const double x0 = j * colsPer;
    const double x1 = std::min<double>(srcW, (j + 1) * colsPer);
    for (int x = static_cast<int>(x0); x < srcW && x < x1; ++x) {
      const double w = std::min<double>(x + 1, x1) - std::max<double>(x, x0);
      if (w > 1e-9) parts_.push_back({x, static_cast<float>(w)});
    }
  }
  firstPart_.push_back(static_cast<int>(parts_.size()));
  const size_t rowLen = static_cast<size_t>(dstW) * channels;
  across_.assign(rowLen, 0.0f);
  sums_[0].assign(rowLen, 0.0f);
  sums_[1].assign(rowLen, 0.0f);
}

void AreaScaler::addRow(const unsigned char* row) {
  if (done()) return;
  // Across: each result column sums its source columns, by their shares.
  const int c = channels_;
  for (int j = 0; j < dstW_; ++j) {
    float* to = &across_[static_cast<size_t>(j) * c];
    for (int k = 0; k < c; ++k) to[k] = 0.0f;
    for (int p = firstPart_[j]; p < firstPart_[j + 1]; ++p) {
      const unsigned char* from = row + static_cast<size_t>(parts_[p].x) * c;
      const float w = parts_[p].weight;
      for (int k = 0; k < c; ++k) to[k] += w * from[k];
    }
  }
  // Down: the source row [y, y+1) falls into the result row being filled,
  // and what lies past its end into the next one.
  const double y0 = y_, y1 = y_ + 1.0;
  const double end = std::min<double>(srcH_, (filling_ + 1) * rowsPer_);
  const float inThis = static_cast<float>(std::min(y1, end) - y0);
  const float inNext = static_cast<float>(std::max(0.0, y1 - end));
  const size_t n = across_.size();
  if (inThis > 0)
    for (size_t i = 0; i < n; ++i) sums_[0][i] += inThis * across_[i];
  if (inNext > 0)
    for (size_t i = 0; i < n; ++i) sums_[1][i] += inNext * across_[i];
  ++y_;
  // A result row is complete once the source has passed its end. Each
  // result row spans at least one source row, so one comes at most per
  // source row; the last comes with the last source row.
  if (y_ >= end - 1e-6 || y_ >= srcH_) {
    emit(filling_);
    std::swap(sums_[0], sums_[1]);
    std::fill(sums_[1].begin(), sums_[1].end(), 0.0f);
    ++filling_;
  }
  if (y_ >= srcH_)
    for (; filling_ < dstH_; ++filling_) emit(filling_);
}

void AreaScaler::emit(int row) {
  unsigned char* to = out_ + static_cast<size_t>(row) * dstW_ * channels_;
  const std::vector<float>& s = sums_[0];
  for (size_t i = 0; i < s.size(); ++i) {
    const float v = s[i] * norm_ + 0.5f;
    to[i] = static_cast<unsigned char>(v <= 0 ? 0 : v >= 255 ? 255 : v);
  }
}

}  // namespace vellora
