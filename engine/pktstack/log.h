#pragma once
// Where the packet stack's log lines go. Nothing is logged until a sink is set;
// lines never carry packet payload.

#include <functional>
#include <string>
#include <string_view>

namespace qc::pktstack {

enum class LogLevel { Trace, Debug, Info, Error };
using LogSink = std::function<void(LogLevel, std::string_view)>;

void set_log_sink(LogSink sink);
bool log_enabled(LogLevel level);
void log(LogLevel level, std::string_view line);
void set_log_level(LogLevel minimum);

}  // namespace qc::pktstack
