// Walks the RIS patient pages in headless Chromium and reports, one
// "NAME value" line each, what the pages did:
//   node browser-ris-patient.js <base URL> <login name> <password> add
//     adds Doe^John born 05/01/1970 twice (the second time after the
//     duplicate question): URL1, DUPLICATE (the question shown), LINK (its
//     link), URL2;
//   node browser-ris-patient.js <base URL> <login name> <password> show <text> <family name>
//     searches the family name, opens the first patient's details and its
//     visits: SEARCH, DETAILS and VISITS tell whether <text> shows there
//     as text, DIALOGS how many dialogs opened.
// Never part of the product; the server tests run it.
const { chromium } = require('playwright-core');

async function main() {
  const [base, login, password, mode, text, family] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    const page = await browser.newPage();
    let dialogs = 0;
    page.on('dialog', async (dialog) => {
      dialogs++;
      await dialog.dismiss();
    });
    await page.goto(base + '/login');
    await page.fill('#loginname', login);
    await page.fill('#passwd', password);
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    const submit = async () => {
      await Promise.all([page.waitForNavigation(), page.locator('form [type=submit]').first().click()]);
      await page.waitForLoadState('load');
    };
    if (mode === 'add') {
      for (const round of [1, 2]) {
        await page.goto(base + '/ris/rispat/add');
        await page.locator('[name="00100010.fn:1"]').fill('Doe');
        await page.locator('[name="00100010.gn:1"]').fill('John');
        await page.locator('[name="00100030"]').fill('05/01/1970');
        await submit();
        if (round === 1) {
          console.log('URL1 ' + page.url().substring(base.length));
          continue;
        }
        const body = await page.locator('body').innerText();
        console.log('DUPLICATE ' + (body.includes('already exists') ? 'yes' : 'no'));
        const link = page.locator('a', { hasText: 'link' });
        console.log('LINK ' + ((await link.count()) > 0 ? await link.first().getAttribute('href') : '<none>'));
        await submit();
        console.log('URL2 ' + page.url().substring(base.length));
      }
    } else {
      const shows = async () => ((await page.locator('body').innerText()).includes(text) ? 'yes' : 'no');
      await page.goto(base + '/ris/rispat/query?' + encodeURIComponent('00100010.fn:1') + '=' +
                      encodeURIComponent(family));
      console.log('SEARCH ' + (await shows()));
      await Promise.all([page.waitForNavigation(), page.locator('.links a', { hasText: 'Details' }).first().click()]);
      console.log('DETAILS ' + (await shows()));
      const patient = new URL(page.url()).searchParams.get('SERVERPATID');
      await page.goto(base + '/ris/visit/details?SERVERPATID=' + encodeURIComponent(patient));
      console.log('VISITS ' + (await shows()));
      console.log('DIALOGS ' + dialogs);
    }
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
