#!/bin/sh
# A model of how SoftCenter's store installer reads an app's keys, from the platform's contract:
# it "evals the unescaped output of dbus export". Prints each key as the eval left it.
#   store_export.sh M
eval "$(dbus export "softcenter_module_$1_")"
for property in install version name title description; do
    eval "printf '%s=%s\n' $property \"\$softcenter_module_$1_$property\""
done
