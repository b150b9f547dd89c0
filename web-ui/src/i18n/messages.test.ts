// Every message the back end and the VPN daemon can hand the page reaches the
// user in the user's language. The Chinese texts are read straight from the
// C++ sources of app/ and helper/, so a new message without a row or a
// pattern fails here, not in front of a user.
import { describe, expect, it } from "vitest";
import { LANGUAGE_CODES } from "./languages";
import { translateLines, translateText } from "./translator";
// @ts-expect-error plain JavaScript tool
import { chineseLiterals } from "../../tools/cpp-texts.mjs";

const HAN = /[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\u3000-\u303f\uff01-\uff60]/u;
const TARGETS = LANGUAGE_CODES.slice(1);

// The helper client's own six-language tables never go through the page.
const NATIVE_TABLES = ["app/native/texts/native_texts.h", "app/native/texts/failure_alert_text.cpp"];
// Texts that are in the sources but never shown as they stand.
const NEVER_SHOWN = new Map([
  // A probe's reason beside an HTTP status: the report shows the status instead.
  ["正常", "the diagnostic report shows the HTTP status"],
]);

// A literal that is only part of a message: blanks or an opening bracket at an
// end, or punctuation that joins two parts.
const isFragment = (text: string) => /^\s|\s$|[（(，；…]$|^[）)，；]|^.$/u.test(text) || /[：:]$/u.test(text);

// How the back end completes each fragment that does not simply end in a
// colon before a detail, as the message reaches the page.
const COMPOSED: Record<string, string> = {
  " 执行失败：": "wl-copy 执行失败：No such file or directory",
  " 执行超时": "xdg-open 执行超时",
  " 编码无效": "配置加密信封 iv 编码无效",
  " 返回失败": "wl-copy 返回失败",
  "VPN 网络设置失败（": "VPN 网络设置失败（route add EEXIST）",
  "VPN 设置未完成，请重试（": "VPN 设置未完成，请重试（0/127）",
  "无法创建 VPN 连接（": "无法创建 VPN 连接（24）",
  "当前已是最新版本 (": "当前已是最新版本 (1.0.106)",
  "：HTTP ": "更新包签名下载失败：HTTP 404",
  "更新包已校验，正在安装并重启至 ": "更新包已校验，正在安装并重启至 1.0.107",
  "更新包版本与清单不匹配（清单 ": "更新包版本与清单不匹配（清单 1.0.107，安装包 1.0.105）",
  "，安装包 ": "更新包版本与清单不匹配（清单 1.0.107，安装包 1.0.105）",
  "服务端看到出口IP ": "服务端看到出口IP 203.0.113.7",
  "权威DNS看到解析器 ": "权威DNS看到解析器 198.51.100.53",
  "配置加密信封 ": "配置加密信封 tag 编码无效",
  "配置加密信封缺少 ": "配置加密信封缺少 ciphertext",
  "（iOS socket binding: ": "QuorCore 启动失败（iOS socket binding: no usable interface）",
  "（": "QuorCore 等待物理网络接口超时（ENETDOWN）",
  "）": "VPN 网络设置失败（address add EINVAL）",
  "：": "启动更新安装失败：无法读取 HalvoMac.zip：No such file or directory",
  "；": "删除 macOS 登录凭证失败：受保护钥匙串：locked；登录钥匙串：Permission denied",
  "受保护钥匙串：": "读取 macOS 登录凭证失败：受保护钥匙串：locked；登录钥匙串：Permission denied",
  "登录钥匙串：": "删除 macOS 登录凭证失败：登录钥匙串：Key has expired",
  "创建运行目录失败：…": "创建运行目录失败：Permission denied",
  "安装程序退出（": "启动更新安装失败：安装程序退出（1）",
  "无法读取 ": "启动更新安装失败：无法读取 HalvoMac.zip：No such file or directory",
  " 不是请求者自己的普通文件": "启动更新安装失败：HalvoMac.zip.sig 不是请求者自己的普通文件",
  " 过大": "启动更新安装失败：HalvoMac.zip 过大",
  " 在读取时被改动": "启动更新安装失败：HalvoMac.zip 在读取时被改动",
  "应用进程 ": "启动更新安装失败：应用进程 4242 不存在",
  " 不存在": "启动更新安装失败：应用进程 4242 不存在",
  "更新包版本 ": "启动更新安装失败：更新包版本 1.0.106 不高于已安装的版本 1.0.107",
  " 不高于已安装的版本 ": "启动更新安装失败：更新包版本 1.0.106 不高于已安装的版本 1.0.107",
  "隧道网络 ": "VPN 网络设置失败（隧道网络 198.18.0.0/30 与本机网络 198.18.0.0/24 重叠）",
  " 与本机网络 ": "VPN 网络设置失败（隧道网络 198.18.0.0/30 与本机网络 198.18.0.0/24 重叠）",
  " 重叠": "VPN 网络设置失败（隧道网络 198.18.0.0/30 与本机网络 198.18.0.0/24 重叠）",
  "应用目录所在的文件系统（": "启动更新安装失败：应用目录所在的文件系统（nfs4）不能一步交换两个目录，更新无法安装在这里，已安装的版本保持不变",
  "）不能一步交换两个目录，更新无法安装在这里，已安装的版本保持不变":
    "启动更新安装失败：应用目录所在的文件系统（vfat）不能一步交换两个目录，更新无法安装在这里，已安装的版本保持不变",
  "更新至 ": "更新至 1.0.107 未能安装：应用目录无法被替换，已安装的版本保持不变",
  " 未能安装：": "更新至 1.0.107 未能安装：新版本无法启动，已安装的版本保持不变",
  "，已安装的版本保持不变": "更新未能安装：安装过程被中断，已安装的版本保持不变",
  "更新未能安装：": "更新未能安装：新版本无法启动，已安装的版本保持不变",
};

// Messages of the account service that the page shows as they come.
const SERVICE_MESSAGES = ["验证码错误", "登录已过期", "请输入邮箱和验证码"];

interface Literal {
  text: string;
  where: string;
}

const untranslated = (text: string) =>
  TARGETS.map((language) => [language, translateText(text, language)] as const).filter(([, shown]) => HAN.test(shown) || shown.includes("PQS05"));

describe("messages of the back end and the daemon", () => {
  const literals = (chineseLiterals(NATIVE_TABLES) as Literal[]).filter(({ text }) => !NEVER_SHOWN.has(text));

  it("are found in the sources", () => {
    // A broken reader would pass everything below by finding nothing.
    expect(literals.length).toBeGreaterThan(250);
    expect(literals.map(({ text }) => text)).toContain("更新包签名下载失败");
  });

  it("translate into every language when whole", () => {
    const missing = literals
      .filter(({ text }) => !isFragment(text))
      .flatMap(({ text, where }) => untranslated(text).map(([language, shown]) => `${where} ${language}: ${text} -> ${shown}`));
    expect(missing).toEqual([]);
  });

  it("translate into every language when built from parts", () => {
    const fragments = [...new Set(literals.filter(({ text }) => isFragment(text)).map(({ text }) => text))];
    const unknown = fragments.filter((text) => !(text in COMPOSED) && !/[：:]$/u.test(text));
    expect(unknown).toEqual([]);
    const samples = fragments.map((text) => COMPOSED[text] ?? `${text}Permission denied`);
    const missing = samples.flatMap((sample) => untranslated(sample).map(([language, shown]) => `${language}: ${sample} -> ${shown}`));
    expect(missing).toEqual([]);
  });

  it("keep the detail after a failure and name no internal service", () => {
    expect(translateText("更新包下载失败：HTTP 404", "en")).toBe("Couldn't download the update package: HTTP 404");
    expect(translateText("更新失败：更新包下载失败：HTTP 404", "tr")).toBe("Güncelleme başarısız: Güncelleme paketi indirilemedi: HTTP 404");
    const unreachable = translateText("连接 PQS05 服务失败：Could not resolve host: api.example", "ru");
    expect(unreachable).toBe("Не удалось связаться с сервисом Quorvelin. Проверьте сеть и повторите попытку.");
  });

  it.each(SERVICE_MESSAGES)("the service's %s translates", (text) => {
    expect(untranslated(text)).toEqual([]);
  });

  it("leaves texts without Chinese alone", () => {
    // The catch-all "failure: detail" pattern must not split a URL or a time.
    for (const text of ["https://example.com/path", "12:30", "Status: OK", "Hello: world"]) {
      for (const language of TARGETS) expect(translateText(text, language)).toBe(text);
    }
  });

  it("translate a whole multi-line text", () => {
    const text = "🔄 正在执行网络可用性诊断...\n❌ 诊断失败：系统 VPN 未返回结果\n";
    expect(translateLines(text, "vi")).toBe("🔄 Đang chẩn đoán khả năng kết nối mạng...\n❌ Chẩn đoán thất bại: Dịch vụ VPN không phản hồi\n");
  });
});
