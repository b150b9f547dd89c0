#include "app/backend/updates/update_install.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/backend/files/client_files.h"
#include "app/backend/files/digest.h"
#include "app/backend/files/process.h"
#include "app/backend/tasks/background.h"
#include "app/backend/updates/installed_update.h"
#include "app/backend/updates/installer_script.h"
#include "app/backend/updates/package_checks.h"
#include "app/backend/updates/tree_swap.h"
#include "app/backend/updates/update_check.h"
#include "app/backend/updates/where_installed.h"
#include "core/url.h"
#include "kit/unicode_space.h"

namespace qv::app::updates {

namespace fs = std::filesystem;

namespace {

std::mutex install_mutex;  // two installations never interleave

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// GET of an absolute URL with the updater's client: the URL's origin with the
// shared client's trust anchors, the rest as the request path. An answer over
// `most_bytes` is refused from the head that declares it, and a body without
// a length is cut off once it passes it.
http::Exchange download(const AppState &state, const std::string &url, std::uint64_t most_bytes) {
  http::Exchange failed;
  auto parsed = qc::core::parse_url(url);
  if (!parsed || !parsed->host) {
    failed.transport_error = "invalid URL";
    return failed;
  }
  http::ClientSettings settings = http::control_http_client("Quorvelin/1.0.106 updater");
  settings.trust_anchors_pem = state.http.settings().trust_anchors_pem;
  settings.origin = parsed->scheme + "://" + *parsed->host + (parsed->port ? ":" + std::to_string(*parsed->port) : "");
  http::ServiceClient client(settings);
  http::Request request;
  request.path = parsed->pathname() + (parsed->query ? "?" + *parsed->query : "");
  request.overall_timeout = std::chrono::seconds(1200);
  request.max_body_bytes = static_cast<size_t>(most_bytes);
  return client.send(request);
}

// A download that failed: the sentence, then the client's text or the status
// code alone; the server's reason phrase is its own words and stays out. The
// page shows its own sentence by `code` (with `status` when one came).
BridgeResponse download_failed(const std::string &sentence, const char *code, const http::Exchange &got) {
  nlohmann::json detail = {{"code", code}};
  if (!got.response) return answer_data(false, sentence + "：" + got.transport_error, std::move(detail));
  detail["status"] = got.response->status;
  return answer_data(false, sentence + "：HTTP " + std::to_string(got.response->status), std::move(detail));
}

std::string staging_name(const std::string &label) {
  using namespace std::chrono;
  auto seconds = duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
  return "macos-" + (label.find('/') == std::string::npos ? label : std::string("latest")) + "-" +
         std::to_string(seconds < 0 ? 0 : seconds);
}

// The per-user swap renames the application's folder itself and exchanges
// two folders in one step: both are looked at before the application is
// asked to exit, the exchange tried beside it as the root installer tries it.
std::optional<SwapRefusal> swap_refusal(const fs::path &target) {
  if (auto refused = place_refusal(target)) return refused;
  // Made and marked as a run's stage: one a kill leaves behind, the next run clears.
  std::string trial = stage_template(target);
  if (!::mkdtemp(trial.data())) return SwapRefusal{"创建更新临时目录失败：" + std::string(std::strerror(errno))};
  std::ofstream(fs::path(trial) / kStageMark).close();
  auto refused = exchange_refusal(trial);
  std::error_code ignored;
  fs::remove_all(trial, ignored);
  return refused;
}

// A refusal because of where the application lives: pressing again can only
// be refused again, so the page words what the user can do from the code and
// the reason (one of the list both take them from).
BridgeResponse refused_where_installed(const std::string &message, const char *reason) {
  return answer_data(false, message, {{"code", where_installed::kCode}, {"reason", reason}});
}

bool writable_install(const fs::path &target) {
  return access(target.c_str(), W_OK) == 0 && access(target.parent_path().c_str(), W_OK) == 0;
}

// The installer owns the swap from here: the application ends 500 ms after answering.
CommandResult exit_and_answer(AppHandle &app, const std::string &label, const std::string &digest) {
  spawn_background([&app] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    app.request_exit(0);
  });
  return data("更新包已校验，正在安装并重启至 " + label, {{"sha256", digest}, {"version", label}});
}

}  // namespace

std::string signature_url(const std::string &download_url) {
  auto query = download_url.find_first_of("?#");
  if (query == std::string::npos) return download_url + ".sig";
  return download_url.substr(0, query) + ".sig" + download_url.substr(query);
}

CommandResult run_update_install(AppState &state, AppHandle &app, const UpdatePolicy &policy) {
  std::lock_guard serial(install_mutex);

  BridgeResponse check = run_update_check(state, policy);
  if (!check.ok) return check;
  if (!check.data || !check.data->is_object() || check.data->value("available", false) != true) {
    return data(std::string("当前已是最新版本 (") + kRunningVersion + ")", {{"version", kRunningVersion}});
  }
  if (!check.data->contains("manifest")) return fail("未找到更新清单");
  const nlohmann::json manifest = (*check.data)["manifest"];

  // The check accepted the trimmed url and sha256; those are what we install.
  const nlohmann::json url_value = manifest.value("url", nlohmann::json());
  const std::string url(url_value.is_string() ? qc::kit::trim_unicode_space(url_value.get_ref<const std::string&>())
                                              : std::string_view());
  if (url.empty()) return fail("更新包地址为空");
  const std::string expected_sha(qc::kit::trim_unicode_space(manifest["sha256"].get<std::string>()));
  std::string label = manifest["version"].is_string() ? manifest["version"].get<std::string>() : "";
  if (label.empty()) label = "latest";
  const std::string download_url = url.size() >= 4 && url.rfind("http", 0) == 0
                                       ? url
                                       : state.http.settings().origin + url;

  // The installer's bounds: the package's, and the signature's own.
  http::Exchange got = download(state, download_url, kLargestPackageBytes);
  if (!got.response && got.body_failed) return download_failed("读取更新包失败", "update_read_failed", got);
  if (!got.response || !got.response->success()) return download_failed("更新包下载失败", "update_download_failed", got);
  const std::string package = std::move(got.response->body_text);
  const std::string digest = sha256_hex(package);
  if (!equal_ignoring_ascii_case(digest, expected_sha)) return fail("更新包校验失败，请稍后重试");

  // Authenticity before anything of the package touches the disk.
  http::Exchange signature = download(state, signature_url(download_url), kLargestSignatureBytes);
  if (!signature.response || !signature.response->success()) {
    return download_failed("更新包签名下载失败", "update_signature_download_failed", signature);
  }
  const std::string signature_bytes = signature.response->body_text;
  if (!signature_valid(package, signature_bytes, policy.signing_public_key_hex)) {
    return fail("更新包签名无效");
  }

  auto support = app_support_dir();
  if (!support.ok()) return CommandError{support.error};
  std::error_code error;
  const fs::path updates = support.dir / "updates";
  fs::create_directories(updates, error);
  if (error) return CommandError{"创建更新目录失败：" + error.message()};
  // Two installations within one second would share the staging directory
  // and mix their files: a later one takes the name with a counter added.
  fs::path staging = updates / staging_name(label);
  for (int attempt = 2; !fs::create_directory(staging, error) && !error; ++attempt) {
    staging = updates / (staging_name(label) + "-" + std::to_string(attempt));
  }
  if (error) return CommandError{"创建更新临时目录失败：" + error.message()};
  const fs::path package_dir = staging / "package";
  fs::create_directories(package_dir, error);
  if (error) return CommandError{"创建解包目录失败：" + error.message()};

  const bool zip = url.size() >= 4 && url.compare(url.size() - 4, 4, ".zip") == 0;
  if (!zip) return fail("挂载更新包失败：此平台只安装 zip 更新包");
  // The package and its signature stay beside each other: the installed
  // layout's installer checks both again as root.
  for (const auto &[name, bytes] : {std::pair{kStagedPackage, &package}, std::pair{kStagedSignature, &signature_bytes}}) {
    std::ofstream out(staging / name, std::ios::binary | std::ios::trunc);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    out.close();
    if (!out) return CommandError{"保存更新包失败：" + std::string(std::strerror(errno))};
  }
  if (auto unpack_error = unpack_zip(package, package_dir)) return fail(*unpack_error);

  // A per-user application directory is swapped by the script as the user;
  // the root-owned installed one by its own installer as root.
  auto target = policy.install_dir ? policy.install_dir : current_app_bundle();
  std::optional<fs::path> installed;
  if (!target) installed = policy.installed_dir ? policy.installed_dir : installed_app_dir();
  const BundleLayout layout = installed ? BundleLayout::kInstalled : BundleLayout::kSelfContained;

  auto bundle = find_app_bundle(package_dir);
  if (!bundle) return fail("更新包内未找到 Quorvelin.app");
  if (auto refused = verify_update_bundle(*bundle, label, layout)) return fail(*refused);
  if (installed) {
    const pid_t pid = policy.wait_for_pid ? policy.wait_for_pid : getpid();
    RootInstall started = start_root_installer(policy.pkexec, *installed / kRootInstallerName, staging, pid);
    // pkexec that cannot run rejects the call; a refusal once it ran is an answer the page shows.
    if (!started.ok && !started.started) return CommandError{"启动更新安装失败：" + started.error};
    // The root installer refuses where the application lives for one reason alone: its file system.
    if (!started.ok && started.refused_where_installed) {
      return refused_where_installed("启动更新安装失败：" + started.error, where_installed::kCannotSwap);
    }
    if (!started.ok) return fail("启动更新安装失败：" + started.error);
    return exit_and_answer(app, label, digest);
  }
  if (!target) return fail("未找到当前应用安装目录");
  if (!writable_install(*target)) {
    return refused_where_installed("你无法写入当前应用所在的文件夹，更新无法安装在这里，已安装的版本保持不变",
                                   where_installed::kNotWritable);
  }
  if (auto refused = swap_refusal(*target)) {
    return refused->where_installed ? refused_where_installed(refused->text, refused->where_installed) : fail(refused->text);
  }

  const fs::path script = staging / "install-and-relaunch.sh";
  {
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << kInstallerScript;
    out.close();
    if (!out) return CommandError{"创建更新脚本失败：" + std::string(std::strerror(errno))};
  }
  fs::permissions(script, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, error);
  const pid_t wait_pid = policy.wait_for_pid ? policy.wait_for_pid : getpid();
  std::string start_error = spawn_detached("/bin/sh", {script.string(), std::to_string(wait_pid), bundle->string(),
                                                       target->string(), (staging / "install.log").string(), ""});
  if (!start_error.empty()) return CommandError{"启动更新安装失败：" + start_error};

  return exit_and_answer(app, label, digest);
}

}  // namespace qv::app::updates
