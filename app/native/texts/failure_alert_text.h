#pragma once
// The body of the "Couldn't connect" alert in the alert's language.
//
// A failure reaches the helper client as the back end's, the daemon's or the
// account service's Chinese text, sometimes followed by a library's own error
// after a colon ("连接 PQS05 服务失败：Could not resolve host: …"). The alert
// is a short note beside the window, which shows the full message itself, so:
// - an engine failure (its text names "QuorCore") gets the hint row;
// - a failure this table knows gets its sentence in the alert's language;
// - any other failure is shown, in Chinese, up to its first colon (never the
//   library's text after it), and in the other languages as a plain sentence
//   that the connection did not complete.
// The result never holds an internal service name or text after a colon.

#include <string>
#include <string_view>

namespace qv::native {

// `language` is an index of language.h (0 "zh" … 5 "vi"); out of range counts as English.
std::string failure_alert_body(std::string_view failure, int language);

}  // namespace qv::native
