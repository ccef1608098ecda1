// @vitest-environment node
import { describe, expect, it } from "vitest";
import { driverPanelTexts, linuxDriverPanelLabel, panelTexts } from "./driverPanel";
import { cableNoticeTexts, mainScreenTexts } from "./mainScreen";
import { settingsTexts, settingsTextsFor } from "./settings";
import { guideTexts, setupGuideTexts } from "./setupGuide";

// Every text of a table, lists included.
function allTexts(table: object): string[] {
  return Object.values(table).flatMap((value) =>
    Array.isArray(value) ? value : typeof value === "string" ? [value] : [],
  );
}

// Words that would be false on Linux, where the program creates the cable itself: no VB-Audio
// product, no installer, no driver, no Windows.
const kWindowsOnly = /Windows|VB-Audio|VB-CABLE|driver|драйвер|installer|установщик/i;

describe("the Linux wording", () => {
  it.each(["en", "ru"] as const)("names nothing of Windows or VB-Audio in %s", (language) => {
    const panel = panelTexts("linux", language);
    const texts = [
      ...allTexts(guideTexts("linux", language)),
      ...allTexts(panel.texts),
      panel.label,
      ...allTexts(cableNoticeTexts("linux")),
      ...allTexts(settingsTextsFor("linux")),
    ];
    expect(texts.filter((text) => kWindowsOnly.test(text))).toEqual([]);
  });

  it("offers to create the virtual microphone, with no licence link and no restart", () => {
    expect(panelTexts("linux", "en").texts.install).toBe("Create the virtual microphone");
    expect(panelTexts("linux", "ru").texts.install).toBe("Создать виртуальный микрофон");
    expect(panelTexts("linux", "en").texts.terms).toBeNull();
    expect(linuxDriverPanelLabel.en).toBe("Virtual microphone setup");
    expect(panelTexts("linux", "en").texts.alreadyReady).toMatch(/no restart is needed/);
    expect(guideTexts("linux", "en").appHelp).toMatch(/^Select CABLE Output \(Nyra NC Virtual/);
    expect(settingsTextsFor("linux").platform).toBe(" · Linux");
  });

  it("leaves the Windows wording as it is", () => {
    for (const language of ["en", "ru"] as const) {
      expect(guideTexts("windows", language)).toBe(setupGuideTexts[language]);
      expect(panelTexts("windows", language).texts).toBe(driverPanelTexts[language]);
    }
    expect(cableNoticeTexts("windows")).toBe(mainScreenTexts);
    expect(settingsTextsFor("windows")).toBe(settingsTexts);
    expect(setupGuideTexts.en.soundSettings).toBe("Windows sound settings");
    expect(driverPanelTexts.ru.terms).toBe("Лицензия VB-Audio / поддержать");
    expect(settingsTexts.platform).toBe(" · Windows");
  });
});
