# Read by ctest in each test folder after the folder's tests are known
# (cmake/Korvex.cmake). The tests that run longest get a COST, so that a run
# without a cost record of its own (a fresh clone) starts them first instead
# of leaving one alone at the end, and a TIMEOUT of ten times what they took
# on a loaded machine under the sanitizers (the run's own 300 s would tell a
# slow machine from a hang only for the short tests). Figures are seconds;
# names of other folders are ignored.
set(korvex_long_tests
    "ExprFuzz.FilterTextSeedsAndMutations:275"
    "ProgramSmoke.RunsOnAVirtualDisplay:60"
    "GivenFormats.ExportedTextReadsBackToTheSameValue:145"
    "LockFile.RacingProcessesCreateOneDirectory:105"
    "BlobAccess.RoundTripsAtBlockBoundaries:100"
    "LapEngineTest.RandomStreamKeepsItsInvariants:100"
    "ExprLimits.TheBudgetCoversEveryExpressionOfOneText:80"
    "TableSwapUnderKill.AWholeTableSurvivesAKillAfterAnyRename:75"
    "SqlFuzz.SeedsAndMutations:75"
    "remote.SqlFuzz.SeedsAndMutations:150"
    "remote.SqlObjects.EveryPrefixOfEveryTextParsesOrFailsCleanly:110"
    "ServerFuzz.RequestsSeedsAndMutations:30"
    "server_attacks:215"
    "ServerFuzz.ClientRepliesSeedsAndMutations:25"
    "SqlDiffJoin.SeededJoins:65"
    "SoughtJoinAfterChanges.AnotherProcesssCommitReachesKeysKeptFromEarlierRows:200"
    "ScannedJoinTargets.AnotherProcesssCommitDuringTheJoinIsSeenByTheRowsAfterIt:140"
    "SqlDeleteInterim.AKilledDeleteLeavesWholeUnits:25"
    "ExprStack.EveryRoutineFitsItsBudgetAtTheLimit:65"
    "Modes/TableJournalCrash.KilledWritersNeverTearATable/Transaction:55"
    "Modes/TableJournalCrash.KilledWritersNeverTearATable/WriteLock:55"
    "Modes/TableJournalCrash.KilledWritersNeverTearATable/Exclusive:45"
    "CursorVsSqlite.RandomEditsKeepEveryIndexEqual:45"
    "BackupRestore.StreamsAtLevels0And6:45"
    "ExprFuzz.LoadedTreeSeedsAndMutations:45"
    "ExprLimits.HeightIsMeasuredWhateverBuiltIt:35"
    "ExprRewrite.FiltersSelectTheSameRowsAtLocale0:35"
    "ExprRewrite.FiltersSelectTheSameRowsAtLocale1033:35"
    "ExprGrammar.NestingLimit:35"
    "ExprCorpus.EveryPrefixParsesOrRaisesWithoutLeaks:25"
    "LapBroadcast.AClientThatNeverReadsIsClosedAtTheCap:25"
    "ServerLoad.AHundredClientsAtOnceAndTheNextOneRefused:220"
    "ServerLoad.AHundredEncipheredCompressedClients:190"
    "ServerLoad.ConnectionChurnLeavesNoThreadOrDescriptorBehind:220"
    "ServerLoad.IdleFlood:80"
    "ServerLoad.PartialHeaderFlood:80"
    "ServerFaultTest.AReconnectionStormLeavesNoDuplicateRow:50"
    "RemoteVersionGates.BelowAndAtEachGate:70"
    "RemoteVersionGates.StatementsCopiesAndFilterTreesBelowAndAtEachGate:70")
# Each configuration of the B-tree model and each hostile text is a test.
foreach(config "int_key5:35" "int_key9_nonunique:55" "prefix_dup_bytes:55" "no_key_statistics:60"
               "short_trailing_nonunique:145" "random_full_descending:150"
               "prefix_full_nonunique_16k:145" "key_limit_16k:185" "node_capacity_3:190"
               "node_capacity_2:330")
  list(APPEND korvex_long_tests "Configurations/IndexBTree.MatchesTheModel/${config}")
endforeach()
foreach(text RANGE 12)
  list(APPEND korvex_long_tests "ExprLimits/HostileTextParse.EndsInItsErrorInBoundedMemory/${text}:30")
endforeach()
foreach(entry IN LISTS korvex_long_tests)
  string(REGEX MATCH "^(.*):([0-9]+)$" unused "${entry}")
  math(EXPR timeout "${CMAKE_MATCH_2} * 10")
  if(timeout LESS 300)
    set(timeout 300)
  endif()
  set_tests_properties("${CMAKE_MATCH_1}" PROPERTIES COST ${CMAKE_MATCH_2} TIMEOUT ${timeout})
endforeach()
