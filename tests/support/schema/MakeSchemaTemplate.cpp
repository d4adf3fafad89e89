// Build step: makes the schema template that the tests copy for every
// database with the server's schema (dbitest::SchemaTemplate), so that a test
// process copies a file instead of building the schema. The build runs it
// again whenever the database code it links changes.
//   make_schema_template OUT
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "platform/IDGenerator.h"
#include "support/schema/SchemaDatabase.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_schema_template OUT\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  // Made beside its place and renamed into it, so that a test never copies
  // a half-made template.
  const std::filesystem::path part = out.string() + ".part";
  try {
    std::filesystem::remove(part);
    CreateGlobalIDGenerator();
    dbitest::CreateSchemaDatabase(part.string());
    std::filesystem::rename(part, out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_schema_template: %s\n", e.what());
    std::filesystem::remove(part);
    return 1;
  }
  return 0;
}
