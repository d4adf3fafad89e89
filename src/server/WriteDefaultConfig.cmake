# Copies the default configuration to SOURCE to TARGET unless a
# configuration is there already: a file an administrator edited is never
# replaced by a build.
if(NOT EXISTS "${TARGET}")
  file(COPY_FILE "${SOURCE}" "${TARGET}")
endif()
