# Lays out the zelko program tests: the program with its DLLs in a folder of its own, the fake plug-in
# under a non-ASCII folder name, and a model file and a JSON Schema file under a non-ASCII path.
#   cmake -DAPP=<folder> -DAPP_FILES=<files> -DFAKE=<fake.dll> -DROOT=<folder> -DPLUGIN_DIR=<name>
#         -DDATA_DIR=<name> -P cli_setup.cmake
file(REMOVE_RECURSE ${APP} ${ROOT})
file(MAKE_DIRECTORY ${APP} ${ROOT}/${PLUGIN_DIR} ${ROOT}/${DATA_DIR})
file(COPY ${APP_FILES} DESTINATION ${APP})
file(COPY_FILE ${FAKE} ${ROOT}/${PLUGIN_DIR}/zelko_plugin.dll)
file(WRITE ${ROOT}/${DATA_DIR}/model.gguf "not read by the fake plug-in\n")
file(WRITE ${ROOT}/${DATA_DIR}/schema.json "{\"type\": \"object\"}\n")
