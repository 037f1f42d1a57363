// Russian texts of the browser demo: its frame and notes.

export const russianDemoTexts = [
  ['Browser demo', 'Демо в браузере'],
  ['Synthetic session', 'Синтетический сеанс'],
  ['SYNTHETIC DEMO · No real accounts, vault, proxy, or terminal. Changes reset when you reload.',
    'СИНТЕТИЧЕСКОЕ ДЕМО · Нет настоящих аккаунтов, хранилища, прокси и терминала. Изменения сбрасываются при перезагрузке.'],
  ['Demo · no live requests', 'Демо · настоящих запросов нет'],
  ['Demo policies are editable fixtures; no switching runs here.',
    'Правила демо — редактируемые образцы; переключение здесь не работает.'],
  ['Synthetic switch: Claude Code now uses {label}. No local credentials were read or written.',
    'Синтетическое переключение: Claude Code теперь использует {label}. Локальные учётные данные не читались и не записывались.'],
  ['Synthetic launch only. The demo does not open a terminal.',
    'Только синтетический запуск. Демо не открывает терминал.'],
  ['Synthetic managed launch recorded. No terminal was opened.',
    'Синтетический управляемый запуск записан. Терминал не открывался.'],
  ['Synthetic isolated launch recorded. No terminal was opened.',
    'Синтетический изолированный запуск записан. Терминал не открывался.'],
  ['Use synthetic input only. Nothing is stored after reload.',
    'Вводите только синтетические данные. После перезагрузки ничего не сохраняется.'],
];
