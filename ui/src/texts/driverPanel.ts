// The driver panel's texts, one table per language; outcome texts keyed by the outcome itself.
import type { Language } from "../state/preferences";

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

export type DriverPanelTexts = typeof en;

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
