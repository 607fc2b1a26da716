# Installs the already-built project into a scratch prefix, then configures,
# builds and runs the README's consumer project, whose main.cpp is the
# README's example, against it.
file(REMOVE_RECURSE ${SCRATCH_DIR})
set(prefix ${SCRATCH_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "command failed (${result}): ${ARGN}")
  endif()
endfunction()

if(CONFIG)
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --config ${CONFIG})
else()
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
endif()
set(source ${SCRATCH_DIR}/app)
file(COPY ${CONSUMER_DIR}/CMakeLists.txt DESTINATION ${source})
configure_file(${EXAMPLE} ${source}/main.cpp COPYONLY)
run(${CMAKE_COMMAND} -S ${source} -B ${SCRATCH_DIR}/build -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${SCRATCH_DIR}/build)
run(${SCRATCH_DIR}/build/app)
