// WebView2.h includes "EventToken.h"; MinGW-w64 has the same header in lower
// case, which a case-sensitive file system does not find by the other name.
#pragma once
#include <eventtoken.h>
