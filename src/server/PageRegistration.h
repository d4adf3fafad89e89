#pragma once

/// Fills the page class registry, which must exist, with every web page
/// and REST module family: one Register call per family, each adding its
/// classes by name and joining them to the family of the parent that makes
/// them, so that a new page or module is one call here and its parent
/// never names nor includes it. Start-up only, before any web server runs.
void RegisterWebPages();
