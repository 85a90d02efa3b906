# Installs the web app's packages from its lock file, once: two build folders (the plain and the sanitised
# one) share ui/node_modules, so the second waits for the first and then finds nothing to do.
#   cmake -DUI=<ui folder> -DNPM=<npm> -P npm-ci.cmake
file(LOCK "${UI}/.npm-ci.lock" GUARD PROCESS TIMEOUT 1800)
set(stamp "${UI}/node_modules/.package-lock.json")
if(NOT EXISTS "${stamp}" OR "${UI}/package-lock.json" IS_NEWER_THAN "${stamp}")
  # Browsers come from Debian: playwright-core never downloads one.
  set(ENV{PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD} 1)
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${UI}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI}")
  endif()
endif()
# Also when nothing was installed, so the build sees the packages as newer than what asked for them.
file(TOUCH "${stamp}")
