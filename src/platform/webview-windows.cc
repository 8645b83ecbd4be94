// The web view host of this build. Vellora's Windows build does not carry
// the WebView2 loader yet, so no web view can be made and runUI shows the
// page in the default browser. A host built on the loader replaces this
// file and nothing else.
#include "platform/webview-windows.h"

namespace vellora {

std::unique_ptr<WebViewHost> createWebViewHost(const WebViewSettings&) { return nullptr; }

}  // namespace vellora
