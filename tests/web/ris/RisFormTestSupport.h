#pragma once

#include <map>
#include <string>
#include <vector>

class TDicomDataset;

namespace risformtest {

/// How often `what` occurs in `text`.
int Count(const std::string& text, const std::string& what);

/// The data set as text: "tag text=values joined by \\;" per element in
/// order, a sequence as "[item|item]". Equal data sets give equal texts.
std::string Dump(TDicomDataset& dataset);

/// What a browser would post from the forms of `html`, as "name=value"
/// lines with the entities undone: named inputs (but buttons), text areas,
/// and each select's selected option (else its first).
std::vector<std::string> FormPost(const std::string& html);

/// The posted form of `html` with the values of `set` in place of, or
/// added to, those the form holds.
std::vector<std::string> Filled(const std::string& html, std::map<std::string, std::string> set);

}  // namespace risformtest
