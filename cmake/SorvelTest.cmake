# sorvel_add_test(NAME <name> SOURCES <files...> LIBS <targets...>)
# One Qt Test executable per test class, run offscreen with a private HOME and
# private XDG folders so that no test reads or writes the user's real files.
set(SORVEL_TEST_RUNNER ${CMAKE_CURRENT_LIST_DIR}/run-test.sh)

function(sorvel_add_test)
    cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE Qt6::Test ${T_LIBS})
    add_test(NAME ${T_NAME} COMMAND ${SORVEL_TEST_RUNNER} $<TARGET_FILE:${T_NAME}>)
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set_tests_properties(${T_NAME} PROPERTIES
        TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LANG=C.UTF-8;LC_ALL=C.UTF-8;SORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};SORVEL_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
