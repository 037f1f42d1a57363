// The Russian text table: English text as the key, Russian as the value. Plural entries hold three
// forms joined by "|". Entries not here show in English.

import { russianPlurals } from './plurals.js';
import { russianWindowTexts } from './russian-window.js';
import { russianWindowTextsFromP } from './russian-window-from-p.js';
import { russianGroupTexts } from './russian-groups.js';
import { russianActivityTexts } from './russian-activity.js';
import { russianAboutTexts } from './russian-about.js';
import { russianAgentTexts } from './russian-agents.js';
import { russianSettingsTexts } from './russian-settings.js';
import { russianDemoTexts } from './russian-demo.js';
import { russianSetupTexts } from './russian-setup.js';
import { russianSessionTexts } from './russian-sessions.js';
import { russianChangeTexts } from './russian-changes.js';

const templates = [
  ['{name} is not installed. Install it first, then launch it again.',
    '{name} не установлен. Сначала установите его, затем запустите снова.'],
  ['Project Brindlepost refused the key: {name}',
    'Project Brindlepost отклонил ключ: {name}'],
  ['The saved Claude API key {name} has no stored value, so Lanternwick cannot tell whether this is the same key. Remove that account or add its key again, then add this one.',
    'У сохранённого ключа Claude API {name} нет сохранённого значения, поэтому Lanternwick не может понять, тот ли это ключ. Удалите этот аккаунт или добавьте его ключ заново, затем добавьте этот.'],
  ['{name} cannot take over a workflow: an agent in a chain loads MCP servers and takes a prompt without a person (lanternwick agents list).',
    '{name} не может перенять работу: агент в цепочке загружает MCP-серверы и принимает задание без человека (lanternwick agents list).'],
  ['The harness gate keeps the token step off: {name}',
    'Шлюз обвязки держит шаг с токенами выключенным: {name}'],
  ['An API-key account selected in the pool {name}: the proxy refuses subscription sign-ins for third-party agents.',
    'Аккаунт с API-ключом, выбранный в пуле {name}: прокси отклоняет входы по подписке для сторонних агентов.'],
  ['An API-key account selected in the pool {name} for the OpenAI route; the Anthropic route reaches Claude API keys only through the pay-per-token group: the proxy refuses subscription sign-ins for third-party agents.',
    'Аккаунт с API-ключом, выбранный в пуле {name}, для маршрута OpenAI; маршрут Anthropic доходит до API-ключей Claude только через группу с оплатой за токены: прокси отклоняет входы по подписке для сторонних агентов.'],
  ['A Claude API key, which serves only the pay-per-token group: connect this agent with that group\'s id in place of {name}; the proxy refuses subscription sign-ins for third-party agents.',
    'API-ключ Claude, который обслуживает только группу с оплатой за токены: подключите этого агента с идентификатором этой группы вместо {name}; прокси отклоняет входы по подписке для сторонних агентов.'],
  ['A folder in the group {name} and a Claude account the group can use: these lines carry the capability of that folder\'s Claude Code route, so any process that holds them spends the group\'s accounts.',
    'Папка в группе {name} и аккаунт Claude, которым группа может пользоваться: эти строки несут допуск маршрута Claude Code этой папки, поэтому любой процесс, у которого они есть, расходует аккаунты группы.'],
  ['A folder routed to the group {name}, which holds no folders of its own, and a Claude account the group can use: these lines carry the capability of that folder\'s Claude Code route, so any process that holds them spends the group\'s accounts.',
    'Папка, направленная в группу {name}, у которой нет своих папок, и аккаунт Claude, которым группа может пользоваться: эти строки несут допуск маршрута Claude Code этой папки, поэтому любой процесс, у которого они есть, расходует аккаунты группы.'],
  ['Terminal could not open: {program} exited at once with status {status}. Check LANTERNWICK_TERMINAL.',
    'Терминал не открылся: {program} сразу завершился с кодом {status}. Проверьте LANTERNWICK_TERMINAL.'],
  ['Terminal could not open: {program} was ended by a signal. Check LANTERNWICK_TERMINAL.',
    'Терминал не открылся: {program} был остановлен сигналом. Проверьте LANTERNWICK_TERMINAL.'],
];

// The table's parts, each a list of [English, Russian]; a key belongs to one part only.
export const russianTextParts = [russianPlurals, templates, russianWindowTexts, russianWindowTextsFromP, russianGroupTexts,
  russianActivityTexts, russianAboutTexts, russianAgentTexts, russianSettingsTexts, russianDemoTexts, russianSetupTexts,
  russianSessionTexts, russianChangeTexts];

export const russianTexts = new Map(russianTextParts.flat());
