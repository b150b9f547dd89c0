import { describe, expect, it } from "vitest";
import { renderToString } from "react-dom/server";
import { I18nProvider, useI18n } from "./I18nProvider";

function Probe() {
  const { locale, languagePreference, languageOptions, t, translateMultiline, formatDateTime } = useI18n();
  return (
    <p>
      {[locale, languagePreference, languageOptions.length, t("当前版本：{version}", { version: "1.0.106" }), translateMultiline("主页\n设置"), formatDateTime("x")].join("|")}
    </p>
  );
}

describe("I18nProvider", () => {
  it("refuses to be read outside the provider", () => {
    expect(() => renderToString(<Probe />)).toThrow("useI18n must be used inside I18nProvider");
  });

  it("offers the context inside the provider (no platform: English, preference system)", () => {
    const html = renderToString(
      <I18nProvider>
        <Probe />
      </I18nProvider>,
    );
    expect(html).toBe("<p>en|system|7|Current version: 1.0.106|Home\nSettings|x</p>");
  });
});
