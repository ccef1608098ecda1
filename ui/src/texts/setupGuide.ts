// The setup guide's texts, one table per language and platform.
import type { Language } from "../state/preferences";
import type { Platform } from "../state/types";

const en = {
  steps: ["Welcome", "Virtual microphone", "Your microphone", "Your app"],
  next: "Continue",
  back: "Back",
  later: "Not now",
  finish: "Finish setup",
  verify: "Verify driver and continue",
  checking: "Checking…",
  required: "Driver check is required before using Nyra NC.",
  title: "A clearer microphone for your calls",
  intro:
    "Nyra NC reduces microphone noise on this PC. It does not change your speakers and does not send your audio to a server.",
  route: "Your microphone → Nyra NC → your call or recording app",
  why: "Your apps need a virtual microphone to receive the cleaned sound. VB-CABLE provides that connection; it is a separate product by VB-Audio.",
  cableTitle: "Connect Nyra NC to your apps",
  found: "Both VB-CABLE devices found",
  absent: "VB-CABLE is not ready",
  endpointFound: "Found",
  endpointMissing: "Not found or disabled",
  cableRequired:
    "Without VB-CABLE, Nyra NC cannot send cleaned sound to your apps. Continue and Start stay disabled, and microphone capture does not start. Install it below, restart Windows, then check again.",
  verified: "Driver check passed",
  check: "Check again",
  disabled:
    "If you already installed it, open Windows sound settings and make sure CABLE Input and CABLE Output are enabled. Do not set CABLE Input as your speakers.",
  soundSettings: "Windows sound settings",
  micTitle: "Check your real microphone",
  micHelp:
    "Choose the microphone you speak into, not CABLE Output. Start the check and say a short sentence at your normal volume. This activates microphone capture; nothing is recorded to disk.",
  select: "Choose a microphone",
  start: "Start microphone check",
  stop: "Stop microphone check",
  raw: "Microphone signal received",
  awaiting: "Waiting for your voice",
  cleaned: "Processed signal produced",
  running:
    "The microphone is active. Nyra NC will keep running when you finish the guide, unless you press Stop.",
  missingMic:
    "No physical microphone found. Check the connection and allow desktop apps to use your microphone in Windows privacy settings.",
  privacy: "Microphone privacy settings",
  laterMic: "Set up the microphone later",
  appTitle: "Use the cleaned sound in your app",
  appHelp:
    "Select CABLE Output (VB-Audio Virtual Cable) as the microphone in your call or recording app. The name is confusing: Output is the microphone your app listens to. Nyra NC writes to Input automatically.",
  apps: [
    "Zoom: Settings → Audio → Microphone.",
    "Google Meet: Settings → Audio → Microphone. Allow microphone access in your browser.",
    "Discord: User Settings → Voice & Video → Input Device.",
    "OBS: add Audio Input Capture and choose its Device.",
  ],
  confirmation:
    "I selected CABLE Output and can see my app's microphone meter respond to my voice.",
  honest:
    "Nyra NC checked the devices and its own signal. Only your app's meter or a test call confirms that your app receives it.",
  tips: "For the first test keep Balanced, Smart noise cancellation and Preserve speech. Short pauses may stay active briefly; Listening for speech means the microphone is still on. Stop sends silence, not your unprocessed microphone. Closing the window hides Nyra NC in the notification area; Quit exits it.",
  settingsTitle: "What the controls mean",
  settingsHelp: [
    "Balanced is the everyday choice. Strongest tries more suppression but needs more CPU. Basic is lighter; Balanced · proven is the earlier processor. No processing sends your unfiltered microphone for comparison.",
    "Raw shows the sound arriving from your microphone. Cleaned shows the sound Nyra NC produces for your app.",
    "Smart noise cancellation listens for speech continuously, but rests the expensive processor during longer pauses. Listening for speech is not microphone-off.",
    "Preserve speech gives detection more time to retain word beginnings. Lower delay responds faster, but may lose a late-detected beginning.",
    "Pause when no app is connected is optional. It closes microphone capture after the last app disconnects; speech before capture resumes cannot be recovered.",
  ],
};

export type SetupGuideTexts = typeof en;

const ru: SetupGuideTexts = {
  steps: ["Знакомство", "Виртуальный микрофон", "Ваш микрофон", "Ваше приложение"],
  next: "Далее",
  back: "Назад",
  later: "Не сейчас",
  finish: "Завершить настройку",
  verify: "Проверить драйвер и продолжить",
  checking: "Проверяем…",
  required: "Перед использованием Nyra NC обязательно проверьте драйвер.",
  title: "Чистый звук микрофона для звонков",
  intro:
    "Nyra NC уменьшает шум микрофона на этом компьютере. Он не меняет звук колонок и не отправляет ваше аудио на сервер.",
  route: "Ваш микрофон → Nyra NC → приложение для звонка или записи",
  why: "Чтобы приложение получило очищенный звук, нужен виртуальный микрофон. Эту связь создаёт VB-CABLE — отдельный продукт VB-Audio.",
  cableTitle: "Соединяем Nyra NC с приложениями",
  found: "Оба устройства VB-CABLE найдены",
  absent: "VB-CABLE пока не готов",
  endpointFound: "Найдено",
  endpointMissing: "Не найдено или выключено",
  cableRequired:
    "Без VB-CABLE Nyra NC не сможет передать очищенный звук в ваше приложение. Кнопки «Далее» и Start недоступны, захват микрофона не запускается. Установите его кнопкой ниже, перезагрузите Windows и проверьте устройства ещё раз.",
  verified: "Проверка драйвера пройдена",
  check: "Проверить ещё раз",
  disabled:
    "Если кабель уже установлен, проверьте в настройках звука Windows, что CABLE Input и CABLE Output включены. Не назначайте CABLE Input своими колонками.",
  soundSettings: "Настройки звука Windows",
  micTitle: "Проверяем настоящий микрофон",
  micHelp:
    "Выберите микрофон, в который говорите, а не CABLE Output. Запустите проверку и произнесите короткую фразу обычным голосом. Это включает захват микрофона; запись на диск не ведётся.",
  select: "Выберите микрофон",
  start: "Проверить микрофон",
  stop: "Остановить проверку",
  raw: "Сигнал микрофона получен",
  awaiting: "Ждём ваш голос",
  cleaned: "Очищенный сигнал получен",
  running:
    "Микрофон активен. После завершения помощника Nyra NC продолжит работу, если вы не нажмёте «Остановить».",
  missingMic:
    "Настоящий микрофон не найден. Проверьте подключение и разрешите классическим приложениям доступ к микрофону в настройках конфиденциальности Windows.",
  privacy: "Доступ к микрофону в Windows",
  laterMic: "Настроить микрофон позже",
  appTitle: "Выбираем очищенный звук в приложении",
  appHelp:
    "Выберите CABLE Output (VB-Audio Virtual Cable) как микрофон в приложении для звонка или записи. Названия непривычные: Output — микрофон, который слушает ваше приложение. Nyra NC сам отправляет звук в Input.",
  apps: [
    "Zoom: Настройки → Звук → Микрофон.",
    "Google Meet: Настройки → Аудио → Микрофон. Разрешите доступ к микрофону в браузере.",
    "Discord: Настройки пользователя → Голос и видео → Устройство ввода.",
    "OBS: добавьте «Захват входного аудиопотока» и выберите устройство.",
  ],
  confirmation:
    "Я выбрал CABLE Output и вижу, что индикатор микрофона в моём приложении реагирует на голос.",
  honest:
    "Nyra NC проверил устройства и собственный сигнал. Получение звука вашим приложением подтверждает только его индикатор или тестовый звонок.",
  tips: "Для первого теста оставьте Balanced, Smart noise cancellation и Preserve speech. Короткие паузы не выключают обработку сразу. Listening for speech означает, что микрофон всё ещё активен. Stop отправляет тишину, а не необработанный голос. Закрытие окна прячет Nyra NC в область уведомлений; Quit завершает работу.",
  settingsTitle: "Что означают настройки",
  settingsHelp: [
    "Balanced — основной режим для звонков. Strongest сильнее подавляет шум, но требует больше ресурсов. Basic — облегчённый режим; Balanced · proven — предыдущий обработчик. No processing передаёт необработанный микрофон для сравнения.",
    "Raw показывает звук, который приходит от микрофона. Cleaned — звук, который Nyra NC подготовил для приложения.",
    "Smart noise cancellation постоянно слушает речь, но даёт тяжёлому обработчику отдыхать в длинных паузах. Listening for speech не означает, что микрофон выключен.",
    "Preserve speech даёт детектору больше времени сохранить начало слова. Lower delay уменьшает задержку, но может потерять слишком поздно обнаруженное начало.",
    "Pause when no app is connected — необязательная пауза после отключения последнего приложения. Она закрывает микрофон; речь до возобновления захвата восстановить нельзя.",
  ],
};

export const setupGuideTexts: Record<Language, SetupGuideTexts> = { en, ru };

// On Linux the program creates the virtual cable itself in the sound server: there is no VB-Audio
// product, no installer, no driver and no Windows restart to speak of.
const enLinux: SetupGuideTexts = {
  ...en,
  verify: "Verify and continue",
  required: "The virtual microphone check is required before using Nyra NC.",
  why: "Your apps need a virtual microphone to receive the cleaned sound. Nyra NC creates one in your system's sound server (PipeWire or PulseAudio); nothing else needs to be installed.",
  found: "Both virtual microphone devices found",
  absent: "The virtual microphone is not ready",
  cableRequired:
    "Without the virtual microphone, Nyra NC cannot send cleaned sound to your apps. Continue and Start stay disabled, and microphone capture does not start. Create it below, then check again.",
  verified: "Virtual microphone check passed",
  disabled:
    "If you already created it, open the sound settings and make sure CABLE Input and CABLE Output are listed and enabled. Do not set CABLE Input as your speakers.",
  soundSettings: "Sound settings",
  missingMic:
    "No physical microphone found. Check the connection, and that the microphone is enabled in the sound settings and allowed in the privacy settings.",
  appHelp:
    "Select CABLE Output (Nyra NC Virtual Cable) as the microphone in your call or recording app. The name is confusing: Output is the microphone your app listens to. Nyra NC writes to Input automatically.",
};

const ruLinux: SetupGuideTexts = {
  ...ru,
  verify: "Проверить и продолжить",
  required: "Перед использованием Nyra NC обязательно проверьте виртуальный микрофон.",
  why: "Чтобы приложение получило очищенный звук, нужен виртуальный микрофон. Nyra NC создаёт его в звуковом сервере системы (PipeWire или PulseAudio); ничего дополнительно устанавливать не нужно.",
  found: "Оба устройства виртуального микрофона найдены",
  absent: "Виртуальный микрофон пока не готов",
  cableRequired:
    "Без виртуального микрофона Nyra NC не сможет передать очищенный звук в ваше приложение. Кнопки «Далее» и Start недоступны, захват микрофона не запускается. Создайте его кнопкой ниже и проверьте устройства ещё раз.",
  verified: "Проверка виртуального микрофона пройдена",
  disabled:
    "Если микрофон уже создан, проверьте в настройках звука, что CABLE Input и CABLE Output есть в списке и включены. Не назначайте CABLE Input своими колонками.",
  soundSettings: "Настройки звука",
  missingMic:
    "Настоящий микрофон не найден. Проверьте подключение, а также что микрофон включён в настройках звука и разрешён в настройках конфиденциальности.",
  privacy: "Доступ к микрофону",
  appHelp:
    "Выберите CABLE Output (Nyra NC Virtual Cable) как микрофон в приложении для звонка или записи. Названия непривычные: Output — микрофон, который слушает ваше приложение. Nyra NC сам отправляет звук в Input.",
};

export const linuxSetupGuideTexts: Record<Language, SetupGuideTexts> = { en: enLinux, ru: ruLinux };

export function guideTexts(platform: Platform, language: Language): SetupGuideTexts {
  return (platform === "linux" ? linuxSetupGuideTexts : setupGuideTexts)[language];
}
