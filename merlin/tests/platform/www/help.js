/* Stand-in for the firmware's /help.js: nothing of it is used by an add-on's page here. */
