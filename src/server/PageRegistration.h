#pragma once

/// Fills the page class registry, which must exist, with every web page
/// and REST module family: one Register call per family, so that a new
/// page or module joins its parent by name here and the parent never
/// includes it. Start-up only, before any web server runs.
void RegisterWebPages();
