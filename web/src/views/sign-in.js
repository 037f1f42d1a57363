// The browser sign-in of a Claude or Codex account that runs in a Terminal window: started here,
// adopted from the native side at a page load, polled every 1.5 seconds while it waits, finished
// or cancelled here, and shown in a banner on every view. The page holds one sign-in at most; only
// the page's one thread touches it.

import { state, guard } from '../state.js';
import { commandBridge } from '../bridge.js';
import { translate } from '../i18n.js';
import { wordFailure } from '../wording.js';
import { signInDoneText, signInOutcome, organizationGroupOffer } from '../accounts.js';
import { returnedText } from '../organizations.js';
import { providerName, repeatingTimer } from '../helpers.js';
import { el, makeElement, makeButton, render, focusKey, announce, showNotice } from '../dom.js';
import { readAfterChange, applyAfterChange, runChange, changeHooks } from '../actions.js';

export const SIGN_IN_HELD = 'A sign-in is already in progress. Finish it in Terminal or cancel it first.';
const ADDED_LIST_FAILED = 'The account was added, but the list could not be refreshed. Retry loading accounts.';

// The held sign-in: { id, provider, label, pool, state, error, cancelError } or null.
let held = null;
let tryingAgain = false;

export const heldSignIn = () => held;

const forgotten = (failure) => signInOutcome(wordFailure(failure, 'sign_in')) === 'forgotten';

function hold(id, provider, label, pool, signInState) {
  held = { id, provider, label, pool, state: signInState, error: '', cancelError: '' };
}

export function holdSignIn(id, provider, label, pool) {
  hold(id, provider, label || '', pool || 'default', 'pending');
}

export async function startSignIn(provider, label = '', pool = 'default') {
  if (held) {
    showNotice(SIGN_IN_HELD, true);
    render();
    return;
  }
  state.busy = true;
  state.notice = '';
  render();
  try {
    const answer = await commandBridge.beginLogin({ provider, label, pool });
    holdSignIn(answer && answer.login_id, provider, label, pool);
    announce(translate('Sign in to {provider} in the Terminal window that opened. Lanternwick adds the account when you finish.',
      { provider: providerName(provider) }));
  } catch (failure) {
    showNotice(wordFailure(failure, 'sign_in'), true);
  } finally {
    state.busy = false;
    render();
    focusKey('login-cancel');
  }
}

export async function adoptPendingSignIn() {
  if (held) return;
  try {
    const answer = await commandBridge.pendingLogins();
    const logins = Array.isArray(answer && answer.logins) ? answer.logins : [];
    const last = logins[logins.length - 1];
    if (!last || held || typeof last.login_id !== 'string') return;
    hold(last.login_id, last.provider, last.label || '', last.pool || 'default', last.state === 'ended' ? 'ended' : 'pending');
    render();
  } catch {
    // Nothing to adopt: the banner stays away.
  }
}

async function finishSignIn(signIn) {
  signIn.state = 'finishing';
  render();
  state.busy = true;
  guard.begin();
  try {
    let text;
    let offer = null;
    try {
      const answer = await commandBridge.finishLogin(signIn.id);
      const projects = state.snapshot && state.snapshot.projects;
      text = returnedText(answer && answer.label, signInDoneText(answer, providerName(signIn.provider), projects), answer, projects);
      offer = organizationGroupOffer(answer);
    } catch (failure) {
      const worded = wordFailure(failure, 'sign_in');
      const outcome = signInOutcome(worded);
      if (outcome === 'saved_with_cleanup') {
        text = translate('Account added to {provider}. Lanternwick could not remove its temporary sign-in folder yet and retries before the next sign-in.',
          { provider: providerName(signIn.provider) });
      } else if (outcome === 'forgotten') {
        signIn.state = 'ended';
        return;
      } else {
        signIn.state = 'pending';
        signIn.error = worded;
        return;
      }
    }
    if (held === signIn) held = null;
    applyAfterChange(await readAfterChange());
    try {
      state.snapshot = await commandBridge.snapshot();
      state.loadError = '';
    } catch {
      state.loadError = ADDED_LIST_FAILED;
    }
    showNotice(text);
    if (offer) {
      state.noticeAction = {
        label: offer.label,
        action: () => runChange(() => commandBridge.moveAccount(offer.id, offer.pool), offer.done, 'notice-action'),
      };
    }
    changeHooks.afterChange();
  } finally {
    guard.end();
    state.busy = false;
    render();
  }
}

export async function pollSignIn() {
  const signIn = held;
  if (!signIn || signIn.state !== 'pending' || signIn.error || state.busy) return;
  let answer;
  try {
    answer = await commandBridge.loginStatus(signIn.id);
  } catch (failure) {
    if (forgotten(failure) && held === signIn) {
      signIn.state = 'ended';
      render();
    }
    return;
  }
  if (held !== signIn || signIn.state !== 'pending') return;
  const status = answer && answer.state;
  if (status === 'ended') {
    signIn.state = 'ended';
    render();
    announce(translate('Sign-in ended in Terminal without adding an account.'));
  } else if (status === 'complete') {
    await finishSignIn(signIn);
  }
}

export async function cancelSignIn() {
  const signIn = held;
  if (!signIn) return;
  signIn.cancelError = '';
  state.busy = true;
  render();
  try {
    await commandBridge.cancelLogin(signIn.id);
    if (held === signIn) held = null;
    showNotice('Sign-in cancelled. No account was added.');
  } catch (failure) {
    if (forgotten(failure)) {
      if (held === signIn) held = null;
      showNotice('Sign-in closed. Lanternwick had already ended it; close its Terminal window if it is still open.');
    } else {
      signIn.cancelError = wordFailure(failure, 'change');
    }
  } finally {
    state.busy = false;
    render();
  }
}

async function tryAgain() {
  const signIn = held;
  if (!signIn || tryingAgain) return;
  tryingAgain = true;
  try {
    try {
      await commandBridge.cancelLogin(signIn.id);
    } catch (failure) {
      if (!forgotten(failure)) {
        showNotice(wordFailure(failure, 'change'), true);
        render();
        return;
      }
    }
    if (held === signIn) held = null;
    await startSignIn(signIn.provider, signIn.label, signIn.pool);
  } finally {
    tryingAgain = false;
  }
}

export function signInBanner() {
  const signIn = held;
  if (!signIn) return null;
  const failed = signIn.state === 'ended' || Boolean(signIn.error) || Boolean(signIn.cancelError);
  let title;
  let line;
  if (signIn.state === 'ended') {
    title = translate('Sign-in ended without an account');
    line = translate('The Terminal session closed before the sign-in finished. Start again when you are ready.');
  } else if (signIn.state === 'finishing') {
    title = translate('Adding the account…');
    line = translate('Reading the new sign-in from its private home.');
  } else {
    title = translate('Signing in to {provider}', { provider: providerName(signIn.provider) });
    line = translate('Finish in the Terminal window. If a browser opens, complete that step first. Lanternwick adds the account on its own.');
  }
  const copy = el('div', { className: 'login-copy' }, el('strong', {}, title), makeElement('p', '', line));
  for (const error of [signIn.error, signIn.cancelError]) if (error) copy.append(makeElement('p', 'usage-error', translate(error)));
  const actions = makeElement('div', 'login-actions');
  if (signIn.error && signIn.state === 'pending') {
    actions.append(makeButton(translate('Retry'), () => {
      signIn.error = '';
      render();
      pollSignIn();
    }, 'button', 'login-retry-finish'));
  }
  if (signIn.state === 'ended') actions.append(makeButton(translate('Try again'), tryAgain, 'button', 'login-retry'));
  actions.append(makeButton(translate(signIn.state === 'ended' ? 'Dismiss' : 'Cancel'), cancelSignIn, 'button quiet', 'login-cancel'));
  return el('section', { className: 'login-banner' + (failed ? ' is-error' : ''), role: 'status' }, copy, actions);
}

const pollTimer = repeatingTimer(() => pollSignIn(), 1500);

// Called as every drawing begins: the poll runs exactly while a sign-in waits in Terminal.
export function syncSignInPoll() {
  pollTimer.sync(Boolean(held && held.state === 'pending'));
}
