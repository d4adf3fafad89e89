// Drives the built-in viewer with headless Chromium and reports what the
// browser saw, one "NAME value" line each:
//   node browser-viewer.js <base URL> <login> <password> <study UID>
//        <CT series UID> <3-frame series UID> <screenshot file>
// The user's viewer setting is expected to be "WebGL" and its terms
// accepted; the CT series is the study's first and has at least four
// instances and two windows.
// Never part of the product; the server tests run it.
const { chromium } = require('playwright-core');

async function main() {
  const [base, login, password, study, ct, frames, shot] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  const scriptErrors = [];
  const foreign = [];
  const origin = new URL(base).origin;
  try {
    const page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
    page.on('pageerror', (e) => scriptErrors.push(e.message));
    page.on('console', (m) => {
      // A failed picture request is the picture page's answer, not a script
      // error; the viewer then shows the preview.
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) scriptErrors.push(m.text());
    });
    page.on('request', (r) => {
      if (!r.url().startsWith('data:') && new URL(r.url()).origin !== origin) foreign.push(r.url());
    });
    await page.goto(base + '/login');
    await page.fill('#loginname', login);
    await page.fill('#passwd', password);
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);

    // The result tree's study link opens the viewer, which asks for the
    // first picture of its first series without a click.
    await page.goto(base + '/pacs?00100010.fn:1=VIEW');
    const link = page.locator('a[href^="/pacs/viewer?studuid=' + study + '"]').first();
    const [opening] = await Promise.all([
      page.waitForRequest((r) => r.url().includes('/pacs/wado?'), { timeout: 15000 }),
      page.waitForNavigation(),
      link.click(),
    ]);
    const opened = new URL(page.url());
    console.log('OPENED ' + opened.pathname + '?studuid=' + opened.searchParams.get('studuid'));
    await page.waitForSelector('body[data-ready]', { timeout: 15000 });

    const entries = page.locator('#leftmenu .serie');
    console.log('SERIES ' + (await entries.count()));
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#leftmenu img.thumbnail'))
      .every((img) => img.complete), null, { timeout: 15000 });
    const loaded = await page.locator('#leftmenu img.thumbnail').evaluateAll(
      (imgs) => imgs.filter((img) => img.naturalWidth > 0).length);
    console.log('THUMBS ' + loaded);

    // The picture request an action makes.
    const pictureAfter = async (action) => {
      const [request] = await Promise.all([
        page.waitForRequest((r) => r.url().includes('/pacs/wado?'), { timeout: 10000 }),
        action(),
      ]);
      return new URL(request.url()).searchParams;
    };

    // The CT series, shown on opening: first instance, then three steps down.
    const first = new URL(opening.url()).searchParams;
    console.log('FIRST ' + first.get('objectUID'));
    let last = first;
    for (let i = 0; i < 3; i++) last = await pictureAfter(() => page.keyboard.press('ArrowDown'));
    console.log('FOURTH ' + last.get('objectUID'));

    // The window preset changes the next picture request.
    const preset = await pictureAfter(() => page.locator('#topmenu button[data-voitype="wl"]').click());
    console.log('PRESET ' + preset.get('windowCenter') + ' ' + preset.get('windowWidth'));

    // The 3-frame image steps through its frames.
    const seen = [];
    const firstFrame = await pictureAfter(() => page.locator('#leftmenu .serie[data-seruid="' + frames + '"]').click());
    seen.push(firstFrame.get('objectUID') === frames + '.1' ? firstFrame.get('frameNumber') : '?');
    for (let i = 0; i < 2; i++) seen.push((await pictureAfter(() => page.keyboard.press('ArrowDown'))).get('frameNumber'));
    console.log('FRAMES ' + seen.join(','));

    await page.locator('#leftmenu .serie[data-seruid="' + ct + '"]').click();
    await page.waitForFunction(() => {
      const img = document.querySelector('#main img.view');
      return img && img.complete && img.naturalWidth > 0;
    }, null, { timeout: 10000 });
    await page.screenshot({ path: shot });
  } finally {
    console.log('SCRIPT_ERRORS ' + scriptErrors.length + (scriptErrors.length ? ' ' + scriptErrors.join(' | ') : ''));
    console.log('FOREIGN_REQUESTS ' + foreign.length + (foreign.length ? ' ' + foreign.join(' ') : ''));
    await browser.close();
  }
}

main().catch((e) => {
  console.log('ERROR ' + e.message.split('\n')[0]);
  process.exit(1);
});
