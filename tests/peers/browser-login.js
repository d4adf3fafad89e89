// Signs in through the login page with headless Chromium and reports what
// the browser saw, one "NAME value" line each:
//   node browser-login.js <base URL> <login name> <password>
// Never part of the product; the web tests run it.
const { chromium } = require('playwright-core');

async function main() {
  const [base, login, password] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    const page = await browser.newPage();
    await page.goto(base + '/login');
    console.log('FORM ' + ((await page.locator('#loginname').count()) === 1 ? 'yes' : 'no'));
    await page.fill('#loginname', login);
    await page.fill('#passwd', password);
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    console.log('AFTER_LOGIN ' + new URL(page.url()).pathname);
    const cookies = await page.evaluate(() => document.cookie);
    console.log('SCRIPT_SEES_SESSION ' + (cookies.includes('zevodaduvadu') ? 'yes' : 'no'));
    const jar = await page.context().cookies();
    console.log('BROWSER_HAS_SESSION ' + (jar.some((c) => c.name === 'zevodaduvadu' && c.value.length === 40) ? 'yes' : 'no'));
    await page.goto(base + '/login/logout');
    console.log('AFTER_LOGOUT ' + new URL(page.url()).pathname);
    console.log('FORM_AGAIN ' + ((await page.locator('#loginname').count()) === 1 ? 'yes' : 'no'));
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.log('ERROR ' + e.message.split('\n')[0]);
  process.exit(1);
});
