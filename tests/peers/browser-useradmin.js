// Drives the party administration pages with headless Chromium and reports
// what the browser saw, one "NAME value" line each:
//   node browser-useradmin.js <base URL> <login name> <password> <pending ID>
// The pending party's AE title is expected to be "<b>x</b>". Never part of
// the product; the server tests run it.
const { chromium } = require('playwright-core');

// "label=bold|plain,..." for the labels of the named fields.
async function weights(page, names) {
  const parts = [];
  for (const name of names) {
    const style = await page.evaluate((n) => {
      const label = document.getElementById('label_' + n) || document.querySelector('label[for="' + n + '"]');
      return label ? label.getAttribute('style') : 'missing';
    }, name);
    if (style === 'missing') { parts.push(name + '=missing'); continue; }
    parts.push(name + '=' + (style && style.includes('font-weight: bold') ? 'bold' : 'plain'));
  }
  return parts.join(',');
}

// How many b elements hold exactly "x", and whether the text shows the tag.
async function markup(page, scope) {
  const bold = await page.locator(scope + ' b').evaluateAll((els) => els.filter((e) => e.textContent === 'x').length);
  const text = await page.locator(scope).first().innerText();
  return bold + ' ' + (text.includes('<b>x</b>') ? 'text' : 'missing');
}

async function main() {
  const [base, login, password, pending] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  const errors = [];
  try {
    const page = await browser.newPage();
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(base + '/login');
    await page.fill('#loginname', login);
    await page.fill('#passwd', password);
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);

    // The modality form: "Dicom" bolds the address, "Name and Password" the
    // login fields.
    await page.goto(base + '/admin/users/addmod');
    await page.selectOption('select[name="dicomauthtype"]', '0');
    console.log('MOD_DICOM ' + (await weights(page, ['ipaddress', 'loginname', 'passwd', 'vpasswd'])));
    await page.selectOption('select[name="dicomauthtype"]', '2');
    console.log('MOD_NAME ' + (await weights(page, ['ipaddress', 'loginname', 'passwd', 'vpasswd'])));
    // The extended settings open on a click on their symbol.
    const hidden = page.locator('#extsettings .toggleelements');
    console.log('EXT_VISIBLE_BEFORE ' + (await hidden.isVisible()));
    await page.locator('#extsettings .togglesymbol').click();
    await hidden.waitFor({ state: 'visible', timeout: 5000 });
    console.log('EXT_VISIBLE_AFTER ' + (await hidden.isVisible()));

    // The person form: a ticked transaction bolds the DICOM address.
    await page.goto(base + '/admin/users/add');
    console.log('PERSON_BEFORE ' + (await weights(page, ['aetitle', 'ipaddress', 'ipport'])));
    await page.locator('input[name="transactions.RAD-49"]').check();
    console.log('PERSON_TICKED ' + (await weights(page, ['aetitle', 'ipaddress', 'ipport'])));

    // The network-given AE title stays text.
    await page.goto(base + '/admin/users');
    console.log('LIST_MARKUP ' + (await markup(page, 'table')));
    await page.goto(base + '/admin/users/details?id=' + pending);
    console.log('DETAILS_MARKUP ' + (await markup(page, '.nubocontainer')));
    await page.goto(base + '/admin/users/delmod?id=' + pending);
    console.log('CONFIRM_MARKUP ' + (await markup(page, 'body')));
    console.log('CONSOLE_ERRORS ' + errors.length);
    for (const e of errors) console.log('CONSOLE ' + e);
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.log('ERROR ' + e.message.split('\n')[0]);
  process.exit(1);
});
