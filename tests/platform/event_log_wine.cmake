# Under Wine, which keeps no event log but prints each entry to its debug
# output (WINEDEBUG=+eventlog): the test service, run from a console in its
# failing mode, reports its failure as an error entry with the text it wrote.
#   cmake -DWINE=wine -DSERVICE=kivra_test_service.exe -P event_log_wine.cmake
set(key "HKLM\\SYSTEM\\CurrentControlSet\\Services\\KivraTestService")
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 120)
  set(code "${code}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

run(${WINE} ${SERVICE} INSTALL /SILENT)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "INSTALL failed (${code}): ${out}${err}")
endif()
run(${WINE} reg add ${key} /v TestMode /t REG_SZ /d execute-throws /f)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "cannot set the test mode (${code}): ${out}${err}")
endif()
set(ENV{WINEDEBUG} "-all,+eventlog")
run(${WINE} ${SERVICE})
set(run_code "${code}")
set(run_err "${err}")
set(ENV{WINEDEBUG} "-all")
run(${WINE} ${SERVICE} UNINSTALL /SILENT)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "UNINSTALL failed (${code}): ${out}${err}")
endif()

if(NOT run_code EQUAL 1)
  message(FATAL_ERROR "the failing service ended with ${run_code}, not 1")
endif()
# Wine writes an error entry on its "err" channel, a warning on "warn".
set(expected "err:eventlog:ReportEventW L\"Service failed on execute: execute exploded\"")
string(FIND "${run_err}" "${expected}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "no event log entry in Wine's debug output:\n${run_err}")
endif()
message(STATUS "found: ${expected}")
