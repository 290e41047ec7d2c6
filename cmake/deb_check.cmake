# Read by cpack before it packs: a Debian package is made only from a build without an update key, since
# apt updates an installed package and the app must never replace the files apt owns.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_DOVREL_UPDATE_PUBKEY STREQUAL "")
  message(FATAL_ERROR "this build has an update key (DOVREL_UPDATE_PUBKEY): a Debian package is made only "
    "from a build without one (scripts/package --deb configures its own)")
endif()
