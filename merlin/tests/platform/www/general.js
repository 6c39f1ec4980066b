/* Stand-in for the firmware's /general.js: nothing of it is used by an add-on's page here. */
