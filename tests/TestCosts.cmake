# Read by ctest in each test folder after the folder's tests are known
# (cmake/Korvex.cmake): the tests that run longest get a COST, so that a
# run without a cost record of its own (a fresh clone) starts them first
# instead of leaving one alone at the end. The figures are seconds of one
# run under the sanitizers; names of another folder are ignored.
foreach(cost
    "IndexBTree.MatchesTheModel:100"
    "ExprFuzz.FilterTextSeedsAndMutations:100"
    "LockFile.RacingProcessesCreateOneDirectory:70"
    "TableSwapUnderKill.AWholeTableSurvivesAKillAfterAnyRename:70"
    "GivenFormats.ExportedTextReadsBackToTheSameValue:70"
    "SqlFuzz.SeedsAndMutations:70"
    "SqlDiffJoin.SeededJoins:65"
    "ExprLimits.HostileTextsEndInTheirErrorInBoundedMemory:60")
  string(REPLACE ":" ";" cost "${cost}")
  list(GET cost 0 name)
  list(GET cost 1 seconds)
  set_tests_properties("${name}" PROPERTIES COST ${seconds})
endforeach()
