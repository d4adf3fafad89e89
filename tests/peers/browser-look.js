// Looks at the pages a signed-in user meets, as a desktop (1366 px) and a
// phone (390 px) browser shows them, with headless Chromium, and reports
// what it saw, one "NAME WIDTH value" line each:
//   node browser-look.js <base URL> <login> <password> <screenshot folder>
//        <study UID> [<layout>,<admin login>,<admin password> ...]
// The user may read and download, has accepted the terms and uses the
// built-in viewer ("WebGL"); the study (whose first series has pictures)
// is one of those the query page lists. Each administrator given after the
// study uses the layout named with it; the long form of a new user is
// scrolled under the menu in each of those layouts. Each page is
// kept as "<page>-<width>.png" in the screenshot folder. Never part of the
// product; the server tests run it.
const { chromium } = require('playwright-core');

const kWidths = [1366, 390];

// Boxes of the elements that `selector` finds, rounded, in page order.
async function boxes(page, selector) {
  return page.locator(selector).evaluateAll((elements) => elements.map((e) => {
    const r = e.getBoundingClientRect();
    return { left: Math.round(r.left), top: Math.round(r.top), width: Math.round(r.width),
      height: Math.round(r.height) };
  }));
}

// Side by side: one row, left to right, none overlapping, all inside the
// window.
function sideBySide(list, width) {
  if (list.length === 0) return 'none';
  for (let i = 0; i < list.length; i++) {
    const b = list[i];
    if (b.width === 0 || b.height === 0) return 'empty';
    if (b.left < 0 || b.left + b.width > width) return 'outside';
    if (i > 0 && (Math.abs(b.top - list[0].top) > 4 || b.left < list[i - 1].left + list[i - 1].width)) return 'stacked';
  }
  return 'side-by-side';
}

// How far the page reaches past the window's right edge.
function overflow(page) {
  return page.evaluate(() => Math.max(0, document.documentElement.scrollWidth - window.innerWidth));
}

// Polls `probe` until it answers true or `ms` have passed; answers its last
// answer. For what a page shows without an event to wait for.
async function within(page, ms, probe) {
  const deadline = Date.now() + ms;
  for (;;) {
    const answer = await probe();
    if (answer || Date.now() >= deadline) return answer;
    await page.waitForTimeout(100);
  }
}

// The share of the element's on-screen pixels, as the browser drew them,
// that are brighter than a dark grey.
async function litShare(page, selector) {
  const png = (await page.locator(selector).screenshot()).toString('base64');
  return page.evaluate(async (data) => {
    const picture = new Image();
    picture.src = 'data:image/png;base64,' + data;
    await picture.decode();
    const canvas = document.createElement('canvas');
    canvas.width = picture.naturalWidth;
    canvas.height = picture.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(picture, 0, 0);
    const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
    let lit = 0;
    for (let i = 0; i < pixels.length; i += 4) {
      if (Math.max(pixels[i], pixels[i + 1], pixels[i + 2]) > 64) lit++;
    }
    return pixels.length ? lit / (pixels.length / 4) : 0;
  }, png);
}

// What shows through the menu bar where it lies over a field of the
// scrolled form: "opaque" when the topmost element there belongs to the
// menu and the menu paints a solid background behind it, "clear" when the
// menu scrolled away, otherwise what went wrong.
async function menuOverField(page) {
  return page.evaluate(() => {
    const nav = document.querySelector('nav.navbar');
    if (!nav) return 'no-menu';
    const fields = Array.from(document.querySelectorAll('form input:not([type=hidden]), form select, form textarea'))
      .filter((e) => e.getBoundingClientRect().height > 0);
    if (fields.length < 2) return 'no-form';
    // A field from the middle of the form, scrolled to the menu's middle.
    const field = fields[Math.floor(fields.length / 2)];
    const navHeight = nav.getBoundingClientRect().height;
    const target = window.scrollY + field.getBoundingClientRect().top - navHeight / 2;
    // At once: the style sheet asks for smooth scrolling.
    window.scrollTo({ top: target, behavior: 'instant' });
    const box = field.getBoundingClientRect();
    if (Math.abs(box.top - navHeight / 2) > 2) return 'short';
    const menu = nav.getBoundingClientRect();
    if (menu.bottom <= 0) return 'clear';
    const x = Math.round(box.left + Math.min(box.width, 40) / 2);
    const y = Math.round(navHeight / 2);
    let hit = document.elementFromPoint(x, y);
    if (!hit || !nav.contains(hit)) return 'field-over-menu';
    // The nearest background colour from the hit element up to the menu
    // (a background picture, such as the toggler's icon, may leave gaps).
    for (; hit; hit = hit === nav ? null : hit.parentElement) {
      const style = getComputedStyle(hit);
      const rgba = style.backgroundColor.match(/[\d.]+/g) || [];
      const alpha = rgba.length > 3 ? parseFloat(rgba[3]) : (rgba.length === 3 ? 1 : 0);
      if (alpha >= 1) return 'opaque';
      if (alpha > 0) return 'translucent';
    }
    return 'transparent';
  });
}

// The new user's form of the administration, scrolled so that a field lies
// under the menu bar, in the layout the administrator uses.
async function lookAtForm(browser, base, admin, folder, width) {
  const [layout, login, password] = admin.split(',');
  const context = await browser.newContext({ viewport: { width, height: 800 } });
  const page = await context.newPage();
  const report = (name, value) => console.log(name + ' ' + width + ' ' + layout + ' ' + value);
  await page.goto(base + '/login');
  await page.fill('#loginname', login);
  await page.fill('#passwd', password);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  await page.goto(base + '/admin/users/add');
  const styled = await page.locator('link[href$="layouts/' + layout + '/format.css"]').count();
  report('MENU_OVER_FORM', styled ? await menuOverField(page) : 'other-layout');
  await page.screenshot({ path: folder + '/form-' + layout + '-' + width + '.png' });
  await context.close();
}

async function look(browser, base, login, password, folder, study, width) {
  const context = await browser.newContext({ viewport: { width, height: 800 } });
  const page = await context.newPage();
  const missing = [];
  page.on('response', (r) => {
    if (r.status() >= 400 && new URL(r.url()).pathname.startsWith('/file')) missing.push(r.status() + ' ' + r.url());
  });
  const report = (name, value) => console.log(name + ' ' + width + ' ' + value);
  const shot = (name) => page.screenshot({ path: folder + '/' + name + '-' + width + '.png', fullPage: true });

  await page.goto(base + '/login');
  await shot('login');
  await page.fill('#loginname', login);
  await page.fill('#passwd', password);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);

  // The query page: the footer's pictures in one row, the order box whole.
  await page.goto(base + '/pacs');
  await shot('pacs');
  report('FOOTER', sideBySide(await boxes(page, '.footer img'), width));
  const order = page.locator('#orderby');
  // Clipped: the box leaves the window, or its longest choice does not fit
  // between its paddings (the right one holds the arrow).
  const clipped = await order.evaluate((select) => {
    const r = select.getBoundingClientRect();
    const style = getComputedStyle(select);
    const probe = document.createElement('span');
    probe.style.font = style.font;
    probe.style.whiteSpace = 'pre';
    document.body.appendChild(probe);
    let needed = 0;
    for (const option of select.options) {
      probe.textContent = option.text;
      needed = Math.max(needed, probe.getBoundingClientRect().width);
    }
    probe.remove();
    const inner = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    return r.left < 0 || r.right > window.innerWidth || inner < needed;
  });
  report('ORDER_BOX', clipped ? 'clipped' : 'whole');
  report('PACS_OVERFLOW', await overflow(page));

  // The download job: collected from the result list, prepared, ready.
  const add = await page.locator('a[href*="addtodownloadjob"]').first().getAttribute('href');
  await page.goto(new URL(add, base).href);
  await page.goto(base + '/pacs/showdownloadjob');
  await shot('job');
  report('JOB_OVERFLOW', await overflow(page));
  await Promise.all([page.waitForNavigation(), page.locator('form[action$="startdownloadjob"] [type=submit]').first().click()]);
  // The page refreshes itself until the archive is ready.
  await page.waitForSelector('text=Ready to Download', { timeout: 60000 });
  await shot('progress');
  const bar = await page.locator('.progressbar').evaluate((e) => {
    const r = e.getBoundingClientRect();
    const colour = getComputedStyle(e).backgroundColor;
    return r.width > 0 && r.height > 0 && colour !== 'rgba(0, 0, 0, 0)' && colour !== 'transparent';
  });
  report('PROGRESS_BAR', bar ? 'visible' : 'invisible');
  report('PROGRESS_OVERFLOW', await overflow(page));
  await Promise.all([page.waitForNavigation(), page.locator('a[href*="canceldownloadjob"]').first().click()]);

  // The viewer of the study shows its first picture without a click.
  await page.goto(base + '/pacs/viewer?studuid=' + study);
  await page.waitForSelector('body[data-ready]', { timeout: 15000 });
  const lit = await within(page, 15000, async () => (await litShare(page, '#main')) > 0.01);
  report('VIEWER_SHOWS', lit ? 'picture' : 'dark');
  await shot('viewer');
  report('VIEWER_OVERFLOW', await overflow(page));

  // Signing out, then Back: the browser kept nothing to show.
  await page.goto(base + '/pacs');
  const toggler = page.locator('.navbar-toggler');
  if (await toggler.isVisible()) await toggler.click();
  await Promise.all([page.waitForNavigation(), page.locator('a[href$="login/logout"]').click()]);
  await page.goBack();
  report('BACK_SHOWS', (await page.locator('#loginname').count()) ? 'login' : new URL(page.url()).pathname);
  report('MISSING_FILES', missing.length + (missing.length ? ' ' + missing.join(' | ') : ''));
  await context.close();
}

async function main() {
  const [base, login, password, folder, study, ...admins] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    for (const width of kWidths) {
      await look(browser, base, login, password, folder, study, width);
      for (const admin of admins) await lookAtForm(browser, base, admin, folder, width);
    }
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.log('ERROR ' + e.message.split('\n')[0]);
  process.exit(1);
});
