// The reader of one page of the event list that `events` answers.

const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);

export function parseEvents(answer) {
  const source = answer && typeof answer === 'object' ? answer : {};
  const events = (Array.isArray(source.events) ? source.events : [])
    .filter((event) => event && typeof event === 'object' && isNumber(event.at)
      && typeof event.action === 'string' && typeof event.detail === 'string')
    .map((event) => ({ ...event, account_id: typeof event.account_id === 'string' ? event.account_id : null }));
  return {
    events,
    next_before: isNumber(source.next_before) ? source.next_before : null,
    kinds: (Array.isArray(source.kinds) ? source.kinds : []).filter((kind) => typeof kind === 'string'),
  };
}
