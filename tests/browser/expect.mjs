// Waiting assertions for both add-ons' page tests. The page renders when the router's answers
// come back, which on a loaded machine can take seconds: every check reads what the page shows
// again until it holds or its deadline passes, and then fails with what it saw last. Nothing is
// read once.
import assert from 'node:assert/strict';

export const DEADLINE_MS = 20000;

// Reads with read() until check(value) passes (check asserts); returns the value.
export async function eventually(read, check, timeout = DEADLINE_MS) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await read();
    try {
      await check(value);
      return value;
    } catch (err) {
      if (Date.now() > deadline) throw err;
    }
    await new Promise((resolve) => { setTimeout(resolve, 100); });
  }
}

// What is wanted: a string or value is equal, a RegExp matches, a function asserts itself.
function checker(want, what) {
  if (want instanceof RegExp) return (value) => assert.match(value, want, what);
  if (typeof want === 'function') return want;
  return (value) => assert.deepEqual(value, want, what);
}

// "tl_notice" is an element's id; anything else a selector.
function locate(page, target) {
  return page.locator(/^[\w-]+$/.test(target) ? `#${target}` : target);
}

// The checks on one page: each waits for what it checks.
export function expectOn(page) {
  const on = (read, want, what, timeout) => eventually(read, checker(want, what), timeout);
  return {
    text: (target, want, timeout) => on(() => locate(page, target).innerText(), want, target, timeout),
    value: (target, want) => on(() => locate(page, target).inputValue(), want, target),
    attribute: (target, name, want) => on(() => locate(page, target).getAttribute(name), want, `${target} ${name}`),
    disabled: (target, want) => on(() => locate(page, target).isDisabled(), want, `${target} disabled`),
    checked: (target, want) => on(() => locate(page, target).isChecked(), want, `${target} checked`),
    visible: (target, want) => on(() => locate(page, target).isVisible(), want, `${target} visible`),
    count: (target, want) => on(() => locate(page, target).count(), want, `${target} count`),
    style: (target, property, want) => on(() => locate(page, target).evaluate(
      (el, name) => getComputedStyle(el)[name], property), want, `${target} ${property}`),
    title: (want) => on(() => page.title(), want, 'title'),
    // What a function run in the page returns.
    page: (fn, want, arg) => on(() => page.evaluate(fn, arg), want, 'in the page'),
    // Something outside the page (the router's side), once the page has acted.
    that: (read, want, what) => on(read, want, what),
  };
}
