// Debian's chromium, headless, as both add-ons' page tests drive it: one persistent profile in
// userDataDir, downloads allowed, the router's time zone, and every script error of the page
// collected so that a test can fail on it.
import { chromium } from 'playwright-core';

export async function openBrowser(userDataDir, viewport, scriptErrors) {
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    acceptDownloads: true,
    timezoneId: 'Asia/Shanghai',
    viewport,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] || await context.newPage();
  page.on('pageerror', (err) => scriptErrors.push(err.message));
  return { context, page };
}
