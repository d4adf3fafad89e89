// Follows the pages' roads by clicks only, as a new user would, with
// headless Chromium, and reports what it met, one "NAME WIDTH value" line
// each:
//   node browser-clicks.js <base URL> <screenshot folder> <other file>
//        <clerk login>,<clerk password>
//        <width>,<login>,<password>,<AE title>,<search field>,<name>,<DICOM file>,<default field> ...
// Each road is one new administrator's at its window width: the top
// dropdowns of the administration (also on the tools' pages), the RIS and
// the web settings open; one item of each nested menu is reached; the
// README's road adds the modality <AE title>, after the extended settings
// of its form were opened and folded by clicks; Add User saved without a
// role choice makes no user; a new database's RIS patient search has its
// fields; Settings leads to the web settings, which choose the built-in
// viewer and the RIS patient search field <search field> (a tag such as
// 00100020); the administration's menu leads to the default web settings,
// which add <default field> to everyone's RIS patient search, as the clerk
// (a user who cannot choose fields) sees; the pages that load the
// statistics charts, the context group map form, the built-in viewer and
// the patient portal's upload show what they should; a patient invited as
// <name> uploads the DICOM file and the other file. Where a click does not
// lead on, the road goes on by the address the click should have reached,
// so that one broken menu hides no other fault. Never part of the product;
// the server tests run it.
const { chromium } = require('playwright-core');

// How long a click waits for what it should bring.
const kStep = 4000;

// A console message's first line, with the file it names (a failed load
// names none in its text).
function consoleText(message) {
  const where = message.location() && message.location().url;
  return message.text().split('\n')[0] + (where ? ' (' + where + ')' : '');
}

class Road {
  constructor(page, base, folder, width) {
    this.page = page;
    this.base = base;
    this.folder = folder;
    this.width = width;
    this.errors = [];
    // Every page of the road, those a link opens beside it included.
    this.watch(page);
    page.context().on('page', (other) => this.watch(other));
  }

  watch(page) {
    const where = () => new URL(page.url()).pathname;
    page.on('console', (m) => {
      if (m.type() === 'error') this.errors.push(where() + ' console: ' + consoleText(m));
    });
    page.on('pageerror', (e) => this.errors.push(where() + ' uncaught: ' + e.message.split('\n')[0]));
  }

  path() {
    const url = new URL(this.page.url());
    return url.pathname;
  }

  report(name, value) {
    console.log(name + ' ' + this.width + ' ' + value);
  }

  shot(name) {
    return this.page.screenshot({ path: this.folder + '/' + name + '-' + this.width + '.png', fullPage: true });
  }

  async open(path) {
    await this.page.goto(this.base + path);
  }

  // Clicks and waits for the page it leads to; answers whether one came.
  async follow(locator) {
    try {
      await Promise.all([this.page.waitForNavigation({ timeout: kStep * 4 }), locator.click({ timeout: kStep })]);
      return true;
    } catch (e) {
      return false;
    }
  }

  // The menu rows; at a narrow window the menu is folded behind its toggler,
  // which a user opens first.
  async menu() {
    const toggler = this.page.locator('.navbar-toggler');
    const rows = this.page.locator('#navbarSupportedContent');
    if ((await toggler.isVisible()) && !(await rows.isVisible())) {
      await toggler.click({ timeout: kStep });
      // Until it has unfolded, its items still move.
      await this.page.locator('#navbarSupportedContent.show').waitFor({ timeout: kStep }).catch(() => {});
    }
    return rows;
  }

  // Whether the menu is folded: its rows hidden until the toggler opens them.
  async folded() {
    const toggler = await this.page.locator('.navbar-toggler').isVisible();
    const rows = await this.page.locator('#navbarSupportedContent').isVisible();
    return toggler && !rows ? 'folded' : !toggler && rows ? 'open' : 'toggler ' + toggler + ' rows ' + rows;
  }

  // A link of the menu, by the text a user sees.
  async menuLink(caption) {
    return (await this.menu()).getByRole('link', { name: caption, exact: true }).first();
  }

  // Follows a link of the menu; answers whether it led on.
  async menuGo(caption, fallback) {
    const ok = await this.follow(await this.menuLink(caption));
    if (!ok && fallback) await this.open(fallback);
    return ok;
  }

  // Clicks the dropdown toggle `caption` inside `scope` and answers its list
  // once shown, or a failure text.
  async toggle(scope, caption) {
    const toggle = scope.getByRole('button', { name: caption, exact: true }).first();
    try {
      await toggle.click({ timeout: kStep });
    } catch (e) {
      return { failed: 'not clickable' };
    }
    const list = toggle.locator('xpath=following-sibling::ul[1]');
    try {
      await list.waitFor({ state: 'visible', timeout: kStep });
    } catch (e) {
      // A toggle inside a list that closed is hidden, and found no more.
      const expanded = await toggle.getAttribute('aria-expanded', { timeout: 500 }).catch(() => 'hidden');
      return { failed: 'stays closed (aria-expanded=' + expanded + ')' };
    }
    return { list, toggle };
  }

  // Opens the top-level dropdown `caption`, checks it opened, and closes it
  // again with a second click.
  async dropdown(page, caption) {
    const opened = await this.toggle(await this.menu(), caption);
    if (opened.failed) {
      this.report('DROPDOWN', page + ' ' + caption + ' ' + opened.failed);
      return;
    }
    const expanded = await opened.toggle.getAttribute('aria-expanded');
    this.report('DROPDOWN', page + ' ' + caption + ' ' + (expanded === 'true' ? 'opens' : 'aria-expanded=' + expanded));
    await opened.toggle.click({ timeout: kStep }).catch(() => {});
  }

  // Follows the menu path `captions` (dropdowns, then the item that leads
  // on) and reports it under `name`; answers whether it led to a page.
  async reach(name, captions, fallback) {
    let scope = await this.menu();
    const lists = [];
    let failure = '';
    for (const caption of captions.slice(0, -1)) {
      const opened = await this.toggle(scope, caption);
      // The lists that hold the toggle stay open while it is used.
      for (const [holder, list] of lists) {
        if (!failure && !(await list.isVisible())) failure = holder + ' closed on the click on ' + caption;
      }
      if (!failure && opened.failed) failure = caption + ' ' + opened.failed;
      if (failure) break;
      lists.push([caption, opened.list]);
      scope = opened.list;
    }
    let reached = false;
    if (!failure) {
      const item = scope.getByRole('link', { name: captions[captions.length - 1], exact: true }).first();
      reached = await this.follow(item);
      if (!reached) failure = captions[captions.length - 1] + ' not clickable';
    }
    if (reached && fallback && this.path() !== fallback.split('?')[0]) {
      failure = 'led to ' + this.path();
      reached = false;
    }
    this.report(name, captions.join(' > ') + ' ' + (reached ? 'reached' : failure));
    if (!reached) {
      await this.shot(name.toLowerCase() + '-' + captions.join('-').replace(/[^A-Za-z]/g, ''));
      if (fallback) await this.open(fallback);
    }
    return reached;
  }

  async signIn(login, password) {
    await this.open('/login');
    await this.page.locator('#loginname').fill(login);
    await this.page.locator('#passwd').fill(password);
    return this.follow(this.page.locator('button[type=submit]'));
  }
}

// The administration: its dropdowns, its nested menus, the README's road,
// the statistics charts and, on the tools' pages, the same menu and the
// context group map form.
async function administration(road, aeTitle, name) {
  const page = road.page;
  for (const caption of ['Users', 'Routing', 'Worklist', 'Info']) await road.dropdown('admin', caption);
  await road.reach('NESTED', ['Users', 'Manage Patient Access', 'List Patient Access'], '/admin/users/managepat');
  await road.reach('NESTED', ['Users', 'Groups', 'List Groups'], '/admin/groups');
  await road.reach('NESTED', ['Users', 'Roles', 'List Roles'], '/admin/roles');
  await road.reach('NESTED', ['Users', 'PACS access', 'List Rules'], '/admin/pacsaccess');

  // Letting a modality in, as the README tells it.
  await road.menuGo('Admin', '/admin');
  const menu = await road.reach('README_MENU', ['Users', 'Add Modality'], '/admin/users/addmod');
  await extendedSettings(road);
  await page.getByLabel('AE Title', { exact: true }).fill(aeTitle);
  await page.getByLabel('IP Address', { exact: true }).fill('127.0.0.1');
  await road.follow(page.getByRole('button', { name: 'Insert', exact: true }));
  const listed = await page.evaluate((title) => {
    const heading = Array.from(document.querySelectorAll('h2')).find((h) => h.textContent.trim() === 'DICOM Modalities');
    if (!heading) return 'no modality list';
    const table = heading.parentElement.querySelector('table');
    const rows = table ? Array.from(table.querySelectorAll('tr')).map((r) => r.innerText) : [];
    return rows.some((r) => r.split('\t').map((c) => c.trim()).includes(title)) ? 'listed' : 'not listed';
  }, aeTitle);
  road.report('README_ROAD', aeTitle + ' ' + listed + (menu ? '' : ' (through its address)'));
  await userWithoutRole(road, 'nobody' + road.width);

  // The statistics page draws its chart with Chart.js.
  await road.reach('NESTED', ['Info', 'Statistics'], '/admin/statistics');
  const chart = await page
    .waitForFunction(() => window.Chart && window.Chart.getChart('myChart'), null, { timeout: 10000 })
    .then(() => 'drawn', () => 'none');
  road.report('CHART', chart);

  // The tools' pages carry the administration's menu.
  await road.menuGo('Tools', '/admin/tools');
  for (const caption of ['Users', 'Routing', 'Worklist', 'Info']) await road.dropdown('tools', caption);
  // The context group map form fills its tag field with Prototype.
  const content = page.locator('.content');
  await road.follow(content.getByRole('link', { name: 'DICOM Context Groups', exact: true }));
  await road.follow(content.getByRole('link', { name: 'Add Context Group', exact: true }));
  await page.getByLabel('Group ID', { exact: true }).fill(String(9000 + road.width));
  await page.getByLabel('Group name', { exact: true }).fill(name);
  await road.follow(page.getByRole('button', { name: 'Insert', exact: true }));
  const row = content.locator('tr', { hasText: name });
  await road.follow(row.getByRole('link', { name: 'Group Map', exact: true }));
  await road.follow(content.getByRole('link', { name: 'Add Mapping', exact: true }));
  const direct = page.locator('[name=tag_direct]');
  let map = 'no form';
  if (await direct.count()) {
    await direct.fill('0008,0060');
    await page.locator('[name=tag_select]').selectOption('-1');
    // The select's change handler runs through Prototype's $F.
    await page.locator('[name=tag_select]').dispatchEvent('change');
    map = (await page.evaluate(() => typeof window.Prototype)) !== 'object'
      ? 'no Prototype'
      : (await direct.inputValue()) === '' ? 'its script ran' : 'script did not run';
  }
  road.report('MAP_FORM', map);
}

// The extended settings of the party form: folded at first, opened by a
// click on their heading's text, folded and unfolded again by their fold
// control, which stands visibly at the corner of their own field set and
// says in its tooltip what it does.
async function extendedSettings(road) {
  const page = road.page;
  const set = page.locator('fieldset#extsettings');
  const issuer = page.getByLabel('Issuer of Patient ID', { exact: true });
  const control = set.locator('.togglesymbol');
  const visible = (state) => issuer.waitFor({ state, timeout: kStep }).then(() => true, () => false);
  let verdict = '';
  if (!(await set.count())) verdict = 'no extended settings';
  else if (await issuer.isVisible()) verdict = 'shown before a click';
  if (!verdict) {
    await set.getByText('Extented settings', { exact: true }).click({ timeout: kStep }).catch(() => {});
    if (!(await visible('visible'))) verdict = 'the heading opens nothing';
  }
  if (!verdict) {
    const box = await set.boundingBox();
    const own = await control.boundingBox();
    // The control a user sees: inside its set's top right corner, small,
    // in a colour other than the background behind it.
    const looks = await control.evaluate((c) => {
      const style = getComputedStyle(c, '::before');
      return style.content !== 'none' && style.content !== '' && getComputedStyle(c).visibility === 'visible'
        && getComputedStyle(c).color !== getComputedStyle(c.parentElement).backgroundColor;
    });
    if (!own || !box) verdict = 'no control';
    else if (own.x < box.x || own.x + own.width > box.x + box.width || own.y < box.y
      || own.y + own.height > box.y + 4 * own.height || own.x < box.x + box.width / 2 || own.width > 60) {
      verdict = 'control at ' + [own.x, own.y, own.width, own.height].map(Math.round).join(',')
        + ' outside its set\'s corner ' + [box.x, box.y, box.width].map(Math.round).join(',');
    } else if (!looks) verdict = 'control not shown';
  }
  if (!verdict) {
    await control.click({ timeout: kStep }).catch(() => {});
    if (!(await visible('hidden'))) verdict = 'the control folds nothing';
  }
  if (!verdict) {
    await control.click({ timeout: kStep }).catch(() => {});
    verdict = (await visible('visible'))
      ? 'opened by its heading, folded and unfolded by its control at the corner titled "'
        + (await control.getAttribute('title')) + '"'
      : 'the control unfolds nothing';
  }
  road.report('EXT_SETTINGS', verdict);
  if (verdict.startsWith('opened')) await issuer.fill('SITE' + road.width);
  else await road.shot('ext-settings');
}

// Add User saved without a look at the role: the form comes back naming
// the role, and no user is made.
async function userWithoutRole(road, login) {
  const page = road.page;
  await road.reach('ADD_USER', ['Users', 'Add User'], '/admin/users/add');
  const role = page.locator('select[name=roleid]');
  const first = (await role.locator('option:checked').textContent().catch(() => 'no role select')).trim();
  road.report('ROLE_SELECT', 'starts on "' + first + '"');
  await page.locator('[name=loginname]').fill(login);
  await page.locator('[name=passwd]').fill('pw-' + login);
  await page.locator('[name=vpasswd]').fill('pw-' + login);
  await road.follow(page.getByRole('button', { name: 'Insert', exact: true }));
  const error = (await page.locator('.alert-danger').first().textContent().catch(() => '')).trim();
  let verdict = !error ? 'saved without a word' : /\bRole\b/.test(error) ? 'refused naming Role' : 'refused: ' + error;
  await road.reach('ADD_USER', ['Users', 'List Users'], '/admin/users/');
  const listed = await page.locator('.content td', { hasText: login }).count();
  verdict += listed ? ', and listed' : ', not listed';
  road.report('NO_SILENT_ADMIN', verdict);
}

// The RIS pages' dropdown, and the patient search of a user who has chosen
// no search fields: the defaults of a new database.
async function risSearch(road) {
  await road.menuGo('RIS', '/ris');
  await road.dropdown('ris', 'Patients');
  await road.reach('NESTED', ['Patients', 'Search Patients'], '/ris/rispat/');
  road.report('NEW_SEARCH', await searchCaptions(road, ["Patient's Name", 'Patient ID', "Patient's Birth Date"]));
}

// Whether the search form of the page shows the captions `wanted` (each
// as its own text, beside at least one input), and a search button.
async function searchCaptions(road, wanted) {
  const form = road.page.locator('.content form').first();
  return form.evaluate((f, list) => {
    const texts = Array.from(f.querySelectorAll('*')).filter((e) => e.children.length === 0)
      .map((e) => e.textContent.trim().replace(/:$/, ''));
    const fields = f.querySelectorAll('input:not([type=hidden]), select').length;
    const search = f.querySelector('[type=submit]');
    if (!fields || !search) return fields + ' fields, ' + (search ? 'a' : 'no') + ' search button';
    const missing = list.filter((t) => !texts.includes(t));
    return !missing.length ? list.join(', ') + ' shown'
      : 'no ' + missing.join(', ') + ' among "' + texts.filter((t) => t).join('|') + '"';
  }, wanted).catch(() => 'no form');
}

// The administration's menu leads to the default web settings; the field
// `field` they add to the RIS patient search is on the search of the clerk,
// who cannot choose fields, beside the new database's own.
async function defaultSettings(road, field, clerk, login, password) {
  const page = road.page;
  await road.menuGo('Admin', '/admin');
  const rows = (await road.menu()).locator('ul.navbar-nav').nth(1);
  const link = rows.locator('a[href$="/admin/defaultwebsettings/"]');
  let reached = 'no link in the second row';
  if (await link.count()) {
    const caption = (await link.first().textContent()).trim();
    reached = (await road.follow(link.first())) && road.path() === '/admin/defaultwebsettings/'
      ? 'reached by "' + caption + '"' : '"' + caption + '" led to ' + road.path();
  }
  road.report('DEFAULTS_ROAD', reached);
  if (road.path() !== '/admin/defaultwebsettings/') await road.open('/admin/defaultwebsettings/');
  await road.reach('NESTED', ['Web', 'RIS', 'Patients'], '/admin/defaultwebsettings/rispat/');
  const slot = page.locator('select[name="rispat.searchfields.4"]');
  await slot.selectOption(field);
  const caption = (await slot.locator('option:checked').textContent()).trim();
  await road.follow(page.getByRole('button', { name: 'Save', exact: true }));

  await road.menuGo('Logout', '/login/logout');
  if (!(await road.signIn(clerk.login, clerk.password))) {
    road.report('CLERK_SEARCH', 'no clerk sign-in');
  } else {
    await road.menuGo('RIS', '/ris');
    await road.reach('CLERK_MENU', ['Patients', 'Search Patients'], '/ris/rispat/');
    road.report('CLERK_SEARCH', await searchCaptions(road,
      ["Patient's Name", 'Patient ID', "Patient's Birth Date", caption]));
    await road.menuGo('Logout', '/login/logout');
  }
  await road.signIn(login, password);
}

// Settings, the web settings and their nested menus; the viewer and the
// RIS patient search field chosen there.
async function webSettings(road, field) {
  const page = road.page;
  await road.menuGo('Settings', '/account/user/');
  // The account pages' second row leads to the web settings.
  const rows = (await road.menu()).locator('ul.navbar-nav').nth(1);
  const link = rows.locator('a[href$="/account/websettings/"]');
  let settings = 'no link in the second row';
  if (await link.count()) {
    const caption = (await link.first().textContent()).trim();
    settings = (await road.follow(link.first())) && road.path() === '/account/websettings/'
      ? 'reached by "' + caption + '"' : '"' + caption + '" led to ' + road.path();
  }
  road.report('SETTINGS_ROAD', settings);
  if (road.path() !== '/account/websettings/') await road.open('/account/websettings/');
  await road.dropdown('websettings', 'Web');
  await road.reach('NESTED', ['Web', 'Global', 'Common'], '/account/websettings/global/');
  await road.reach('NESTED', ['Web', 'Global', 'Templates', 'List Templates'],
    '/account/websettings/globaltemplates/');
  await road.reach('NESTED', ['Web', 'PACS', 'Annotations', 'List Annotations'],
    '/account/websettings/pacsviewerannotation/');

  // The built-in viewer for the study links.
  await road.reach('NESTED', ['Web', 'PACS', 'Viewer'], '/account/websettings/pacsviewercommon/');
  await page.getByLabel('Viewer', { exact: true }).selectOption({ label: 'WebGL' });
  await road.follow(page.getByRole('button', { name: 'Save', exact: true }));
  // The query page's result tree folded, each patient's studies behind
  // its fold control.
  await road.reach('NESTED', ['Web', 'PACS', 'Query'], '/account/websettings/pacsquery/');
  await page.getByLabel('Search result format', { exact: true }).selectOption({ label: 'Collapsed' });
  await road.follow(page.getByRole('button', { name: 'Save', exact: true }));

  // The first search field of the RIS patient search.
  await road.reach('NESTED', ['Web', 'RIS', 'Patients'], '/account/websettings/rispat/');
  const slot = page.locator('select[name="rispat.searchfields.1"]');
  await slot.selectOption(field);
  const caption = (await slot.locator('option:checked').textContent()).trim();
  await road.follow(page.getByRole('button', { name: 'Save', exact: true }));
  await road.menuGo('RIS', '/ris');
  await road.reach('SEARCH_MENU', ['Patients', 'Search Patients'], '/ris/rispat/');
  road.report('SEARCH_FIELD', await searchCaptions(road, [caption]));
}

// The query page's menu, and the built-in viewer from a study's link.
async function pacs(road) {
  const page = road.page;
  await road.menuGo('PACS', '/pacs');
  // The terms of use, once per user.
  const yes = page.locator('.content').getByRole('link', { name: 'Yes', exact: true });
  if (await yes.count()) await road.follow(yes);
  const toggles = await (await road.menu()).locator('[data-bs-toggle=dropdown]').count();
  road.report('PACS_MENU', toggles === 0 ? 'no dropdowns' : toggles + ' dropdowns');
  // A folded patient opens by its fold control, at the corner of its block.
  const block = page.locator('.content .detaillistblock').first();
  let tree = 'no patient block';
  if (await block.count()) {
    const control = block.locator(':scope > .togglesymbol');
    const studies = block.locator(':scope > .studies');
    if (!(await control.count())) tree = 'no fold control';
    else if (await studies.isVisible()) tree = 'studies shown while folded';
    else {
      const box = await block.boundingBox();
      const own = await control.boundingBox();
      if (!own || own.x < box.x + box.width / 2 || own.x + own.width > box.x + box.width || own.y < box.y
        || own.y + own.height > box.y + 4 * own.height) {
        tree = 'control outside its block\'s corner';
      } else {
        await control.click({ timeout: kStep }).catch(() => {});
        tree = (await studies.waitFor({ state: 'visible', timeout: kStep }).then(() => true, () => false))
          && (await control.evaluate((c) => c.classList.contains('expanded')))
          ? 'unfolded by its control at the corner titled "' + (await control.getAttribute('title')) + '"'
          : 'the control unfolds nothing';
      }
    }
  }
  road.report('PACS_TREE', tree);
  const study = page.locator('.content a[href*="viewer"]').first();
  let viewer = 'no study link';
  if (await study.count()) {
    const [opened] = await Promise.all([
      page.context().waitForEvent('page', { timeout: kStep }).catch(() => null),
      study.click({ timeout: kStep }),
    ]);
    const shown = opened || page;
    viewer = await shown.waitForSelector('body[data-ready]', { timeout: 15000 })
      .then(() => 'ready at ' + new URL(shown.url()).pathname, () => 'not ready at ' + new URL(shown.url()).pathname);
    if (opened) await opened.close();
  }
  road.report('VIEWER', viewer);
}

// An invited patient uploads a DICOM file and another file.
async function upload(road, name, dicom, other) {
  const page = road.page;
  await road.menuGo('Invite Patient', '/patientmanage');
  await road.menuGo('Add Patient', '/patientmanage/add');
  await page.getByLabel('Family name', { exact: true }).fill(name);
  await page.getByLabel('Email', { exact: true }).fill(name.toLowerCase() + '@example.org');
  await road.follow(page.getByRole('button', { name: 'Insert', exact: true }));
  const message = await page.locator('#message').inputValue().catch(() => '');
  const login = (message.match(/Login name: (\S+)/) || [])[1] || '';
  const password = (message.match(/Password: (\S+)/) || [])[1] || '';
  await road.menuGo('Logout', '/login/logout');
  if (!login || !(await road.signIn(login, password))) {
    road.report('UPLOAD', 'no patient sign-in');
    return;
  }
  await road.menuGo('Upload', '/patientaccess/patientupload');
  await page.locator('#fileupload').setInputFiles([other, dicom]);
  const entries = page.locator('#files > *');
  await page.waitForFunction(() => document.querySelectorAll('#files > *').length >= 2, null, { timeout: 30000 })
    .catch(() => {});
  // Each entry as the page shows it: its text, and how it is marked.
  const shown = await entries.evaluateAll((list) => list.map((e) => ({
    text: e.innerText.trim().replace(/\s+/g, ' '),
    look: e.className + '|' + getComputedStyle(e).color + '|' + getComputedStyle(e).backgroundColor,
  })));
  const base = (file) => file.split('/').pop();
  const find = (file) => shown.find((e) => e.text.includes(base(file)));
  const refused = find(other);
  const accepted = find(dicom);
  road.report('UPLOAD_ACCEPTED', !accepted ? 'not listed'
    : accepted.text === base(dicom) ? 'listed as accepted' : 'listed as "' + accepted.text + '"');
  let verdict = 'not listed';
  if (refused) {
    const marked = !accepted || refused.look !== accepted.look;
    verdict = refused.text === base(other) ? 'listed like an accepted file'
      : refused.text.includes('Not a DICOM file.') && marked ? 'refused with its error'
      : 'listed as "' + refused.text + '"' + (marked ? '' : ', unmarked');
  }
  road.report('UPLOAD_REFUSED', verdict);
  const widget = await page.evaluate(() => !!(window.jQuery && window.jQuery.fn.fileupload));
  road.report('UPLOAD_WIDGET', widget ? 'loaded' : 'missing');
  await road.shot('upload');
}

async function run(browser, base, folder, other, clerk, spec) {
  const [width, login, password, aeTitle, field, name, dicom, defaultField] = spec.split(',');
  const context = await browser.newContext({ viewport: { width: Number(width), height: 800 } });
  // A step that finds nothing fails soon, and the road goes on.
  context.setDefaultTimeout(kStep * 2);
  const page = await context.newPage();
  const road = new Road(page, base, folder, Number(width));
  try {
    road.report('SIGNED_IN', (await road.signIn(login, password)) ? road.path() : 'no');
    road.report('MENU', await road.folded());
    await road.menuGo('Admin', '/admin');
    await administration(road, aeTitle, name);
    await risSearch(road);
    await webSettings(road, field);
    await defaultSettings(road, defaultField, clerk, login, password);
    await pacs(road);
    await upload(road, name, dicom, other);
  } catch (e) {
    road.report('ABORTED', road.path() + ' ' + e.message.split('\n')[0]);
    await road.shot('aborted').catch(() => {});
  }
  // Every page of the road, the patient's included.
  road.report('SCRIPT_ERRORS', road.errors.length);
  for (const error of road.errors) road.report('SCRIPT_ERROR', error);
  await context.close();
}

async function main() {
  const [base, folder, other, clerkSpec, ...roads] = process.argv.slice(2);
  const [clerkLogin, clerkPassword] = clerkSpec.split(',');
  const clerk = { login: clerkLogin, password: clerkPassword };
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    for (const spec of roads) await run(browser, base, folder, other, clerk, spec);
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.log('ERROR ' + e.message.split('\n')[0]);
  process.exit(1);
});
