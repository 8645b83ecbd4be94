// A compact bidirectional reordering: three levels (0 left-to-right text, 1
// right-to-left text, 2 left-to-right text inside right-to-left text) are
// enough for one line of ordinary prose, and need no embedding controls.
// Unicode categories come from ICU.
#include "text/bidi.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "text/utf8.h"

namespace vellora {

namespace {

bool isMark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }
bool isDigit(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_ND_MASK) != 0; }

// One letter of the shaping table: its isolated presentation form (final,
// initial and medial follow at +1, +2, +3), and whether it joins the letter
// after it as well as the one before.
struct arabicForm {
  char32_t iso;
  bool dual;
};

constexpr char32_t kHamza = 0x0621, kLam = 0x0644, kTatweel = 0x0640;

// The three tables are made once, at start, and only read afterwards.
const std::unordered_map<char32_t, arabicForm> kArabic = {
    {0x0621, {0xFE80, false}}, {0x0622, {0xFE81, false}}, {0x0623, {0xFE83, false}},
    {0x0624, {0xFE85, false}}, {0x0625, {0xFE87, false}}, {0x0626, {0xFE89, true}},
    {0x0627, {0xFE8D, false}}, {0x0628, {0xFE8F, true}},  {0x0629, {0xFE93, false}},
    {0x062A, {0xFE95, true}},  {0x062B, {0xFE99, true}},  {0x062C, {0xFE9D, true}},
    {0x062D, {0xFEA1, true}},  {0x062E, {0xFEA5, true}},  {0x062F, {0xFEA9, false}},
    {0x0630, {0xFEAB, false}}, {0x0631, {0xFEAD, false}}, {0x0632, {0xFEAF, false}},
    {0x0633, {0xFEB1, true}},  {0x0634, {0xFEB5, true}},  {0x0635, {0xFEB9, true}},
    {0x0636, {0xFEBD, true}},  {0x0637, {0xFEC1, true}},  {0x0638, {0xFEC5, true}},
    {0x0639, {0xFEC9, true}},  {0x063A, {0xFECD, true}},  {0x0641, {0xFED1, true}},
    {0x0642, {0xFED5, true}},  {0x0643, {0xFED9, true}},  {0x0644, {0xFEDD, true}},
    {0x0645, {0xFEE1, true}},  {0x0646, {0xFEE5, true}},  {0x0647, {0xFEE9, true}},
    {0x0648, {0xFEED, false}}, {0x0649, {0xFEEF, false}}, {0x064A, {0xFEF1, true}},
    {0x067E, {0xFB56, true}},  {0x0686, {0xFB7A, true}},  {0x0698, {0xFB8A, false}},
    {0x06AF, {0xFB92, true}},  {0x06A9, {0xFB8E, true}},  {0x06CC, {0xFBFC, true}},
};

// From the alef after a lam to the isolated form of their ligature.
const std::unordered_map<char32_t, char32_t> kLamAlef = {
    {0x0622, 0xFEF5}, {0x0623, 0xFEF7}, {0x0625, 0xFEF9}, {0x0627, 0xFEFB}};

const std::unordered_map<char32_t, char32_t> kMirror = {
    {'(', ')'}, {')', '('}, {'[', ']'}, {']', '['},   {'{', '}'},
    {'}', '{'}, {'<', '>'}, {'>', '<'}, {0xAB, 0xBB}, {0xBB, 0xAB}};

// R for R, L for everything else: numbers count as left-to-right next to
// neutrals.
DirClass strongSide(DirClass c) { return c == DirClass::kR ? DirClass::kR : DirClass::kL; }

}  // namespace

bool isLetter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }

bool isRTL(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
         (c >= 0xFE70 && c <= 0xFEFF);
}

bool isStrongL(char32_t c) { return isLetter(c) && !isRTL(c); }

DirClass dirClass(char32_t c) {
  if (isRTL(c) && (isLetter(c) || isMark(c))) return DirClass::kR;
  if (isDigit(c)) return DirClass::kN;
  if (isStrongL(c) || isMark(c)) return DirClass::kL;
  return DirClass::kNeutral;
}

bool paragraphRTL(std::string_view line) {
  for (char32_t c : decodeUtf8(line))
    if (isLetter(c)) return isRTL(c);
  return false;
}

std::string visualOrder(std::string_view line, bool rtl) {
  std::u32string s = decodeUtf8(line);
  size_t n = s.size();
  if (n == 0) return std::string(line);
  // A left-to-right line without right-to-left letters keeps level 0
  // throughout (numbers and neutrals only rise next to R): nothing moves.
  if (!rtl && std::none_of(s.begin(), s.end(), isRTL)) return encodeUtf8(s);
  int base = rtl ? 1 : 0;
  DirClass edge = rtl ? DirClass::kR : DirClass::kL;

  std::vector<DirClass> cls(n);
  for (size_t i = 0; i < n; i++) cls[i] = dirClass(s[i]);
  // Separators between two digits belong to the number: 1,234.5 and 12:30.
  for (size_t i = 1; i + 1 < n; i++) {
    char32_t c = s[i];
    if (cls[i] == DirClass::kNeutral && cls[i - 1] == DirClass::kN && cls[i + 1] == DirClass::kN &&
        (c == ',' || c == '.' || c == '/' || c == ':'))
      cls[i] = DirClass::kN;
  }

  std::vector<int> level(n, 0);
  DirClass lastStrong = edge;
  for (size_t i = 0; i < n; i++) {
    switch (cls[i]) {
      case DirClass::kL:
        level[i] = 2 * base;
        lastStrong = DirClass::kL;
        break;
      case DirClass::kR:
        level[i] = 1;
        lastStrong = DirClass::kR;
        break;
      case DirClass::kN:
        if (rtl || lastStrong == DirClass::kR) level[i] = 2;
        break;
      case DirClass::kNeutral:
        break;
    }
  }

  // A run of neutrals takes the direction of its neighbours when they agree
  // and the paragraph's level when they do not.
  for (size_t j = 0; j < n;) {
    if (cls[j] != DirClass::kNeutral) {
      j++;
      continue;
    }
    size_t k = j;
    while (k < n && cls[k] == DirClass::kNeutral) k++;
    DirClass before = j == 0 ? edge : strongSide(cls[j - 1]);
    DirClass after = k == n ? edge : strongSide(cls[k]);
    int lv = before != after ? base : before == DirClass::kR ? 1 : 2 * base;
    for (size_t i = j; i < k; i++) level[i] = lv;
    j = k;
  }

  int top = *std::max_element(level.begin(), level.end());
  for (int k = top; k >= 1; k--) {
    for (size_t i = 0; i < n;) {
      if (level[i] < k) {
        i++;
        continue;
      }
      size_t e = i;
      while (e < n && level[e] >= k) e++;
      std::reverse(s.begin() + i, s.begin() + e);
      std::reverse(level.begin() + i, level.begin() + e);
      i = e;
    }
  }

  for (size_t i = 0; i < n; i++) {
    if (level[i] % 2 == 0) continue;
    auto m = kMirror.find(s[i]);
    if (m != kMirror.end()) s[i] = m->second;
  }
  return encodeUtf8(s);
}

bool isHaraka(char32_t c) { return (c >= 0x064B && c <= 0x065F) || c == 0x0670; }

bool endsJoining(char32_t c) { return c != kTatweel && !isHaraka(c) && !kArabic.count(c); }

std::string shapeArabic(std::string_view text) {
  std::u32string s = decodeUtf8(text);
  if (std::none_of(s.begin(), s.end(), [](char32_t c) { return kArabic.count(c) > 0; }))
    return std::string(text);
  size_t n = s.size();
  // Tatweel is no table letter but joins on both sides.
  auto joinsOnward = [](char32_t c) {
    if (c == kTatweel) return true;
    auto f = kArabic.find(c);
    return f != kArabic.end() && f->second.dual;
  };
  auto joinsBack = [](char32_t c) { return c == kTatweel || (kArabic.count(c) && c != kHamza); };

  std::u32string out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    char32_t c = s[i];
    auto form = kArabic.find(c);
    if (form == kArabic.end() || c == kHamza) {
      out.push_back(c);
      continue;
    }
    size_t p = i;
    while (p > 0 && isHaraka(s[p - 1])) p--;
    bool prevJoins = p > 0 && joinsOnward(s[p - 1]);
    size_t next = i + 1;
    while (next < n && isHaraka(s[next])) next++;

    if (c == kLam && next < n) {
      auto lig = kLamAlef.find(s[next]);
      if (lig != kLamAlef.end()) {
        out.push_back(lig->second + (prevJoins ? 1 : 0));
        out.append(s, i + 1, next - i - 1);  // the marks between lam and alef
        i = next;
        continue;
      }
    }
    bool nextJoins = form->second.dual && next < n && joinsBack(s[next]);
    char32_t shift = prevJoins && nextJoins ? 3 : prevJoins ? 1 : nextJoins ? 2 : 0;
    out.push_back(form->second.iso + shift);
  }
  return encodeUtf8(out);
}

}  // namespace vellora
