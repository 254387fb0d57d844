#pragma once
// Text made safe for WordprocessingML: invalid UTF-8 becomes U+FFFD,
// characters XML 1.0 forbids (C0 controls but tab, LF and CR; U+FFFE, U+FFFF)
// are dropped, and & < > ' " are escaped as &amp; &lt; &gt; &#39; &#34;.

#include <string>
#include <string_view>

namespace quorel::document {

void AppendXmlEscaped(std::string& out, std::string_view s);
std::string XmlEscaped(std::string_view s);

}  // namespace quorel::document
