// The driver panel's texts, one table per language and platform; outcome texts keyed by the
// outcome itself.
import type { Language } from "../state/preferences";
import type { Platform } from "../state/types";

const en = {
  alreadyReady:
    "Both devices are already available. No installer was launched. Verify the driver below to continue.",
  alreadyInstalled:
    "VB-CABLE is already installed, possibly disabled. No installer was launched. Enable both devices in Windows sound settings.",
  cancelled: "Administrator permission was cancelled. Nothing was started; you can try again.",
  notInstalled:
    "The installer closed, but the driver was not found. Try again and choose Install Driver in VB-Audio's window.",
  closed:
    "The installer closed. If you chose Install Driver, restart Windows to finish installation. Closing the installer alone does not prove it succeeded.",
  failed:
    "The installer did not finish normally. Restart Windows, check the devices again, and use VB-Audio's instructions if needed.",
  license:
    "VB-CABLE is a separate donationware product by VB-Audio. Support/pay VB-Audio if you find it useful; professional use requires its own license.",
  terms: "VB-Audio license / donate",
  restart:
    "Restart Windows, then reopen Nyra NC. We will return to this step; verification and microphone capture remain blocked until the restart.",
  recheck: "Windows has restarted. Check both devices and verify the driver to continue.",
  intro:
    "The ordinary VB-CABLE installer is included with Nyra NC. No extra download or ZIP extraction is needed.",
  partial:
    "VB-CABLE is already visible in Windows. Enable both devices in sound settings instead of reinstalling it.",
  consent:
    "I accept VB-Audio's license and agree to install its audio driver with administrator permission.",
  install: "Install virtual microphone",
  launching: "Installing…",
  active:
    "Finish the VB-Audio installer window. Choose Install Driver, follow its dialogs, then close it. Nyra NC will not start your microphone.",
  unavailable: "The bundled driver package is missing. Reinstall the complete Nyra NC package.",
};

// `terms` labels the link to VB-Audio's licensing page; null where no VB-Audio product is used.
export type DriverPanelTexts = Omit<typeof en, "terms"> & { terms: string | null };

const ru: DriverPanelTexts = {
  alreadyReady:
    "Оба устройства уже доступны. Установщик не запускался. Подтвердите проверку драйвера ниже.",
  alreadyInstalled:
    "VB-CABLE уже установлен, возможно выключен. Установщик не запускался. Включите оба устройства в настройках звука Windows.",
  cancelled:
    "Запрос прав администратора отменён. Установщик не запускался; можно попробовать снова.",
  notInstalled:
    "Установщик закрыт, но драйвер не обнаружен. Попробуйте ещё раз и нажмите Install Driver в окне VB-Audio.",
  closed:
    "Установщик закрыт. Если вы нажали Install Driver, перезагрузите Windows для завершения установки. Само закрытие установщика не подтверждает успех.",
  failed:
    "Установщик не завершился нормально. Перезагрузите Windows и проверьте устройства ещё раз; при необходимости воспользуйтесь инструкциями VB-Audio.",
  license:
    "VB-CABLE — отдельный donationware-продукт VB-Audio. Если он полезен, поддержите/оплатите VB-Audio; для профессионального использования нужна его собственная лицензия.",
  terms: "Лицензия VB-Audio / поддержать",
  restart:
    "Перезагрузите Windows и снова откройте Nyra NC. Мы вернёмся на этот шаг; проверка и захват микрофона заблокированы до перезагрузки.",
  recheck: "Windows перезагружена. Проверьте оба устройства и подтвердите проверку драйвера.",
  intro:
    "Установщик обычного VB-CABLE уже включён в Nyra NC. Ничего дополнительно скачивать или распаковывать не нужно.",
  partial:
    "VB-CABLE уже виден в Windows. Включите оба устройства в настройках звука вместо переустановки.",
  consent:
    "Я принимаю лицензию VB-Audio и согласен установить его аудиодрайвер с правами администратора.",
  install: "Установить виртуальный микрофон",
  launching: "Устанавливаем…",
  active:
    "Завершите действия в окне установщика VB-Audio: нажмите Install Driver, следуйте его сообщениям и закройте установщик. Nyra NC не включает микрофон.",
  unavailable: "Пакет драйвера не найден. Переустановите полный пакет Nyra NC.",
};

export const driverPanelTexts: Record<Language, DriverPanelTexts> = { en, ru };

export const driverPanelLabel: Record<Language, string> = {
  en: "VB-CABLE installation",
  ru: "Установка VB-CABLE",
};

// On Linux `install_vb_cable` adds the cable's two devices to the sound server: no installer
// window, no administrator prompt and no restart, so the outcomes read as that. Making the pair
// and finding it already made both answer "alreadyReady".
const enLinux: DriverPanelTexts = {
  alreadyReady:
    "The virtual microphone is ready. Verify it below to continue; no restart is needed.",
  alreadyInstalled:
    "The virtual microphone already exists but is not ready. Make sure both devices are enabled in the sound settings.",
  cancelled:
    "Creating the virtual microphone was cancelled. Nothing was changed; you can try again.",
  notInstalled:
    "The virtual microphone was not found after creating it. Check that the sound server is running, then try again.",
  closed: "The virtual microphone was created. Verify it below to continue; no restart is needed.",
  failed:
    "The virtual microphone could not be created. Check that the sound server is running, then try again.",
  license:
    "Nyra NC adds two devices to your sound server: CABLE Input, which Nyra NC plays the cleaned sound into, and CABLE Output, the microphone your apps record from. They are kept for your next sign-in.",
  terms: null,
  restart:
    "Reopen Nyra NC to finish the virtual microphone setup. Verification and microphone capture remain blocked until then.",
  recheck: "Check both devices and verify the virtual microphone to continue.",
  intro:
    "Nyra NC creates the virtual microphone itself, in your sound server. Nothing to download; no administrator permission or restart is needed.",
  partial:
    "Only one of the two devices is listed. Make sure CABLE Input and CABLE Output are both enabled in the sound settings.",
  consent: "I agree that Nyra NC adds the two virtual microphone devices to my sound server.",
  install: "Create the virtual microphone",
  launching: "Creating…",
  active:
    "Creating the virtual microphone in your sound server. Nyra NC will not start your microphone.",
  unavailable:
    "This copy of Nyra NC cannot create the virtual microphone. Reinstall the complete Nyra NC package.",
};

const ruLinux: DriverPanelTexts = {
  alreadyReady: "Виртуальный микрофон готов. Подтвердите проверку ниже; перезагрузка не нужна.",
  alreadyInstalled:
    "Виртуальный микрофон уже создан, но не готов. Проверьте, что оба устройства включены в настройках звука.",
  cancelled:
    "Создание виртуального микрофона отменено. Ничего не изменено; можно попробовать снова.",
  notInstalled:
    "После создания виртуальный микрофон не обнаружен. Проверьте, что звуковой сервер работает, и попробуйте ещё раз.",
  closed: "Виртуальный микрофон создан. Подтвердите проверку ниже; перезагрузка не нужна.",
  failed:
    "Не удалось создать виртуальный микрофон. Проверьте, что звуковой сервер работает, и попробуйте ещё раз.",
  license:
    "Nyra NC добавляет в звуковой сервер два устройства: CABLE Input, в который Nyra NC отправляет очищенный звук, и CABLE Output — микрофон, который записывают ваши приложения. Они сохраняются до следующего входа в систему.",
  terms: null,
  restart:
    "Откройте Nyra NC заново, чтобы завершить создание виртуального микрофона. До этого проверка и захват микрофона заблокированы.",
  recheck: "Проверьте оба устройства и подтвердите проверку виртуального микрофона.",
  intro:
    "Nyra NC сам создаёт виртуальный микрофон в звуковом сервере. Ничего не нужно скачивать; права администратора и перезагрузка не нужны.",
  partial:
    "В списке только одно из двух устройств. Проверьте в настройках звука, что CABLE Input и CABLE Output включены.",
  consent:
    "Я согласен, что Nyra NC добавит два устройства виртуального микрофона в мой звуковой сервер.",
  install: "Создать виртуальный микрофон",
  launching: "Создаём…",
  active: "Создаём виртуальный микрофон в звуковом сервере. Nyra NC не включает микрофон.",
  unavailable:
    "Эта копия Nyra NC не может создать виртуальный микрофон. Переустановите полный пакет Nyra NC.",
};

export const linuxDriverPanelTexts: Record<Language, DriverPanelTexts> = {
  en: enLinux,
  ru: ruLinux,
};

export const linuxDriverPanelLabel: Record<Language, string> = {
  en: "Virtual microphone setup",
  ru: "Создание виртуального микрофона",
};

export function panelTexts(platform: Platform, language: Language) {
  const linux = platform === "linux";
  return {
    texts: (linux ? linuxDriverPanelTexts : driverPanelTexts)[language],
    label: (linux ? linuxDriverPanelLabel : driverPanelLabel)[language],
  };
}
