# Where batches (HB_UNITY_BUILD) do not fit: the files of a batch share one translation unit, so two
# files that each define a helper of their own under one name (a log(), a kTitle, a fixture's
# tempDir()) cannot share it. Such a clash fails the build naming both files; list one of them
# here, or the target where many of its files do.

# Libraries and test programs where many files keep helpers under the same names: one file a run.
foreach(target agent_listings agent_shell im_xmppmanager im_ice
               agent_chat_e2e_test e2e_chat_test)
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  endif()
endforeach()

# hb_unity_alone(<target> <file>...): files of <target> (paths from the project root) compiled
# alone.
function(hb_unity_alone target)
  if(NOT TARGET ${target})
    return()
  endif()
  list(TRANSFORM ARGN PREPEND ${PROJECT_SOURCE_DIR}/)
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target}
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

hb_unity_alone(im_core im/core/TLErrorCodes.cpp)                         # fill()
hb_unity_alone(im_store im/store/TLDBManager+Buddy.cpp                     # kUpsert, kRemove, ...
               im/store/TLDBManager+Group.cpp im/store/TLDBManager+Outbox.cpp
               im/store/TLMessage.cpp                                      # providerMutex()
               im/store/TLFileMessageBodyInternal.cpp)                     # sizeObject()
hb_unity_alone(im_chat im/chat/HttpFileManager.cpp im/chat/TLPushManager.cpp # log(), config(), ...
               im/chat/TLChatSerializer+Bodies.cpp)                        # stringAt(), readFile()
hb_unity_alone(platform_xmpp_test platform/xmpp/Privacy_test.cpp           # tempDir()
               platform/xmpp/Stream_test.cpp)
hb_unity_alone(im_chat_test im/chat/HttpFileManager_test.cpp             # readFile(), writeFile()
               im/chat/TLChatSerializer_test.cpp)                          # Json, unordered here
hb_unity_alone(im_xmppmanager_test                                         # kBob, kRoom, GroupEvents,
               im/Utility/IMCommon/XMPPManager/XMPPManagerGroup_test.cpp   # kAgentPassword
               im/Utility/IMCommon/XMPPManager/XMPPRoomProsody_test.cpp
               # its unnamed kRoom would stand for the room tests' kRoom in their batch
               im/Utility/IMCommon/XMPPManager/XMPPManagerRoomPosts_test.cpp)
hb_unity_alone(bench_store bench/store/GroupEndBench.cpp)                  # fill()
