/* A plain model of the store-backed listings for the differential test:
 * every read is one command and one round trip, in the order in which a
 * listing's members are built, each item a whole JSON object written with
 * the JSON library's own compact dump. The daemon's pipelined listings
 * must give the same replies and log lines. */
#ifndef VUMOQ_TESTS_LISTING_MODEL_H
#define VUMOQ_TESTS_LISTING_MODEL_H

/* Puts the model's handlers in place of the daemon's in the resource tree
 * (on), or the daemon's back (off). Requests other than GET go to the
 * daemon's handlers either way: their writes are the same one-command
 * operations. */
void listing_model_install(bool on);

#endif
