// Drives the OHIF viewer with headless Chromium against the server and
// reports what the browser saw, one "NAME value" line each:
//   node browser-ohif.js <base URL> <login> <password> <CT study UID>
//        <CT images> <multi-frame study UID> <frames> <MR study UID>
//        <failure screenshot file>
// The user is expected to have no viewer setting (OHIF is the default), to
// have accepted the terms and to search by Patient's Name; the CT study is
// opened from its link in the archive's result list, the others by their
// address. Every study is opened at its first image,
// then stepped to its last; each time the viewport canvas must show a
// picture. Never part of the product; the server tests run it.
const { chromium } = require('playwright-core');

// The spread of the grey values the viewport's canvas shows: the standard
// deviation of the luminance of a sample of its pixels, 0 for an empty
// canvas. Also a digest of the sample, to tell two pictures apart.
async function canvasLook(page) {
  return page.evaluate(() => {
    const canvas = document.querySelector('.cornerstone-viewport-element canvas, canvas.cornerstone-canvas');
    if (!canvas || canvas.width === 0 || canvas.height === 0) return { spread: 0, digest: '' };
    const copy = document.createElement('canvas');
    copy.width = 128;
    copy.height = 128;
    const context = copy.getContext('2d');
    context.drawImage(canvas, 0, 0, 128, 128);
    const data = context.getImageData(0, 0, 128, 128).data;
    let sum = 0;
    let squares = 0;
    let digest = 0;
    const n = data.length / 4;
    for (let i = 0; i < data.length; i += 4) {
      const y = 0.299 * data[i] + 0.587 * data[i + 1] + 0.114 * data[i + 2];
      sum += y;
      squares += y * y;
      digest = (digest * 31 + (y >> 4)) % 1000000007;
    }
    const mean = sum / n;
    return { spread: Math.sqrt(Math.max(0, squares / n - mean * mean)), digest: String(digest) };
  });
}

// Waits until the canvas shows a picture (a spread above an empty or
// uniform canvas) that differs from `unlike`; answers its look.
async function waitForPicture(page, unlike, timeout) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const look = await canvasLook(page);
    if (look.spread > 20 && look.digest !== unlike) return look;
    if (Date.now() > deadline) return look;
    await page.waitForTimeout(100);
  }
}

// The "current/total" image counter of the viewport's overlay ("I:20
// (20/20)", or "3/10" for an image without Instance Number).
async function imageCounter(page) {
  return page.evaluate(() => {
    for (const item of document.querySelectorAll('.overlay-item')) {
      const match = /(?:\(|^)(\d+)\/(\d+)\)?$/.exec(item.innerText.trim());
      if (match) return match[1] + '/' + match[2];
    }
    return '';
  });
}

// Opens the study in the viewer (by `open`, or by its address), waits for
// its first picture, steps to its last image and waits for that.
async function openStudy(page, base, name, study, count, timeout, open) {
  const started = Date.now();
  if (open) {
    await open();
  } else {
    await page.goto(base + '/pacs/viewer/viewer?StudyInstanceUIDs=' + study);
  }
  await page.waitForSelector('.cornerstone-viewport-element canvas, canvas.cornerstone-canvas', { timeout });
  const first = await waitForPicture(page, '', timeout);
  console.log(name + '_FIRST_MS ' + (Date.now() - started));
  console.log(name + '_FIRST_SPREAD ' + Math.round(first.spread));
  // The last image: the viewport takes the key once it has the focus.
  const viewport = page.locator('.cornerstone-viewport-element').first();
  await viewport.click();
  await page.keyboard.press('End');
  const last = await waitForPicture(page, first.digest, 60000);
  console.log(name + '_LAST_SPREAD ' + Math.round(last.spread));
  console.log(name + '_LAST_DIFFERS ' + (last.digest !== first.digest ? 'yes' : 'no'));
  const deadline = Date.now() + 30000;
  let counter = await imageCounter(page);
  while (counter !== count + '/' + count && Date.now() < deadline) {
    await page.waitForTimeout(100);
    counter = await imageCounter(page);
  }
  console.log(name + '_COUNTER ' + counter);
}

async function main() {
  const [base, login, password, ct, ctCount, frames, frameCount, mr, shot] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-dev-shm-usage', '--use-gl=swiftshader', '--enable-unsafe-swiftshader'],
  });
  const scriptErrors = [];
  const foreign = [];
  const failed = [];
  const services = new Map();
  const origin = new URL(base).origin;
  let page;
  let ok = false;
  try {
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    // A loaded machine makes the viewer slow, not wrong: its waits are long.
    page.setDefaultTimeout(60000);
    // On a browser's first visit the viewer opens its guided tour over the
    // viewport, at a moment that depends on how fast the study loads, and
    // the click meant for the image lands on the tour. This browser has
    // seen the tour.
    await page.addInitScript(() => localStorage.setItem('shownTours', JSON.stringify(['basicViewerTour'])));
    page.on('pageerror', (e) => scriptErrors.push(e.message));
    page.on('console', (m) => {
      if (m.type() === 'error') scriptErrors.push(m.text());
    });
    page.on('request', (r) => {
      const url = r.url();
      if (!url.startsWith('data:') && !url.startsWith('blob:') && new URL(url).origin !== origin) foreign.push(url);
    });
    page.on('response', (r) => {
      if (r.status() >= 400) failed.push(r.status() + ' ' + r.url());
      const url = new URL(r.url());
      if (url.origin === origin && url.pathname.startsWith('/rest/')) {
        // The shape of each DICOMweb request, UIDs and numbers left out.
        const shape = r.request().method() + ' ' + r.status() + ' ' +
          url.pathname.replace(/\/[0-9.]+(?=\/|$)/g, '/{}') +
          (url.search ? '?' + Array.from(url.searchParams.keys()).join('&') : '') +
          ' [' + (r.request().headers().accept ?? '') + ']';
        services.set(shape, (services.get(shape) ?? 0) + 1);
      }
    });
    page.on('requestfailed', (r) => {
      // Requests the viewer cancels when it moves on are no failure.
      if (!/ERR_ABORTED/.test(r.failure()?.errorText ?? '')) failed.push('failed ' + r.url());
    });

    await page.goto(base + '/login');
    await page.fill('#loginname', login);
    await page.fill('#passwd', password);
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);

    // First with a cold cache, from the study link of the archive's result
    // list: the time from the click to the first picture counts.
    await page.goto(base + '/pacs?00100010.fn:1=OHIF');
    const link = page.locator('a[href="/pacs/viewer/viewer?StudyInstanceUIDs=' + ct + '"]').first();
    await openStudy(page, base, 'CT', ct, ctCount, 120000, async () => {
      await Promise.all([page.waitForNavigation(), link.click()]);
      console.log('OPENED ' + new URL(page.url()).pathname + new URL(page.url()).search);
    });
    await openStudy(page, base, 'FRAMES', frames, frameCount, 60000);
    await openStudy(page, base, 'MR', mr, 5, 60000);

    // The study list lists the stored studies.
    await page.goto(base + '/pacs/viewer');
    await page.waitForFunction(() => /OHIF CT study/.test(document.body.innerText), null, { timeout: 60000 });
    const listed = await page.evaluate(() =>
      ['OHIF CT study', 'OHIF MR study', 'OHIF frames study'].filter((d) => document.body.innerText.includes(d)).length);
    console.log('LISTED ' + listed);
    ok = true;
  } catch (e) {
    console.log('ERROR ' + e.message.split('\n')[0]);
    // What the viewer showed when a wait ran out: each viewport's box, and
    // what a click at its centre would hit.
    if (page) {
      const viewports = await page.evaluate(() =>
        Array.from(document.querySelectorAll('.cornerstone-viewport-element')).map((v) => {
          const r = v.getBoundingClientRect();
          const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
          const name = (el) => (el ? el.tagName.toLowerCase() + (el.className ? '.' + String(el.className).trim().split(/\s+/).join('.') : '') : 'none');
          return Math.round(r.x) + ',' + Math.round(r.y) + ' ' + Math.round(r.width) + 'x' + Math.round(r.height) +
            ' hit ' + (hit && v.contains(hit) ? 'inside' : name(hit));
        })).catch((err) => ['unknown: ' + err.message.split('\n')[0]]);
      for (const v of viewports) console.log('VIEWPORT ' + v);
    }
  } finally {
    if (!ok && page) await page.screenshot({ path: shot }).catch(() => {});
    for (const [shape, count] of services) console.log('DICOMWEB ' + count + ' ' + shape);
    console.log('FAILED_REQUESTS ' + failed.length + (failed.length ? ' ' + failed.join(' | ') : ''));
    console.log('SCRIPT_ERRORS ' + scriptErrors.length + (scriptErrors.length ? ' ' + scriptErrors.join(' | ') : ''));
    console.log('FOREIGN_REQUESTS ' + foreign.length + (foreign.length ? ' ' + foreign.join(' ') : ''));
    await browser.close();
  }
  process.exit(ok ? 0 : 1);
}

main();
