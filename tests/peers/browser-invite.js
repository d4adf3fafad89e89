// Invites a patient through the invitation pages with headless Chromium and
// reports what the browser saw, one "NAME value" line each:
//   node browser-invite.js <base URL> <staff login> <password> <physician ID>
// Never part of the product; the portal's process test runs it.
const { chromium } = require('playwright-core');

async function main() {
  const [base, login, password, physician] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message.split('\n')[0]));
    await page.goto(base + '/login');
    await page.fill('#loginname', login);
    await page.fill('#passwd', password);
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    await page.goto(base + '/patientmanage/add');
    await page.fill('[name="name.fn:1"]', 'Abc');
    await page.fill('[name="name.gn:1"]', 'Def');
    await page.fill('#email', 'abc@example.org');
    await page.fill('#birthdate', '03/04/1970');
    await page.selectOption('#sex', 'F');
    await page.selectOption('#physician', physician);
    console.log('BOLD_EMAIL ' + ((await page.getAttribute('label[for="email"]', 'style')) || ''));
    await Promise.all([page.waitForNavigation(), page.click('form[name=adminform] [type=submit]')]);
    console.log('COMPOSE ' + new URL(page.url()).pathname + new URL(page.url()).search.replace(/=.*/, '='));
    const message = await page.inputValue('#message');
    const loginName = (message.match(/Login name: (\S+)/) || [])[1] || '';
    const mailed = (message.match(/Password: (\S+)/) || [])[1] || '';
    console.log('LOGIN ' + loginName);
    console.log('PASSWORD ' + mailed);
    console.log('FROM ' + (await page.inputValue('#from')));
    console.log('TO ' + (await page.inputValue('#to')));
    console.log('SUBJECT ' + (await page.inputValue('#subject')));
    await Promise.all([page.waitForNavigation(), page.click('form[name=adminform] [type=submit]')]);
    console.log('AFTER_SEND ' + new URL(page.url()).pathname);
    const info = await page.locator('.alert-info').allTextContents();
    console.log('INFO ' + info.join('|'));
    const rows = await page.locator('table tr').allTextContents();
    console.log('INVITED ' + (rows.some((r) => r.includes('Invited') && r.includes('abc@example.org')) ? 'yes' : 'no'));
    console.log('SCRIPT_ERRORS ' + errors.length + (errors.length ? ' ' + errors.join(' | ') : ''));
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.log('ERROR ' + e.message.split('\n')[0]);
  process.exit(1);
});
