// What the event stream says is in force, kept as the documents came, and the questions the
// feedbacks and variables ask of it.
export class RoutingModel {
	constructor() {
		this.clear()
	}

	clear() {
		this.revision = 0
		this.sources = new Map() // name -> {name, channels, health, labels}
		this.senders = new Map() // name -> {name, channels, delay, failure, channelsDetail?}
		this.connections = [] // {senderName, senderChannel, sourceName, sourceChannel, ...}
		this.levels = { senders: {}, sources: {} }
		this.listen = null
	}

	// One event; true when it moved something the buttons show.
	take(event, revision, data) {
		if (revision !== undefined && revision > this.revision) this.revision = revision
		switch (event) {
			case 'sourcesUpdated':
				this.sources = new Map((data.sources || []).map((s) => [s.name, s]))
				return true
			case 'sendersUpdated':
				this.senders = new Map((data.senders || []).map((s) => [s.name, s]))
				return true
			case 'connectionsUpdated':
				this.connections = data.connections || []
				return true
			case 'listenUpdated':
				this.listen = data && data.listen !== undefined ? data.listen : data
				return true
			case 'levels':
				this.levels = { senders: data.senders || {}, sources: data.sources || {} }
				return true
			default:
				return false
		}
	}

	// Whether that source channel feeds that sender channel (channels from 1).
	crosspoint(senderName, senderChannel, sourceName, sourceChannel) {
		return this.input(senderName, senderChannel, sourceName, sourceChannel) !== undefined
	}

	// A source's health: the levels carry each received source's state as it moves, the
	// sources' list what it was when the list last changed.
	health(name) {
		const levels = this.levels.sources[name]
		if (levels && typeof levels.state === 'string') return levels.state
		const source = this.sources.get(name)
		return source ? source.health ?? '' : ''
	}

	sourceLost(name) {
		return this.health(name) === 'lost'
	}

	// A sender channel's strip ({channel, faderDb, muted, label, shownLabel}), channels from 1.
	senderChannel(senderName, channel) {
		const sender = this.senders.get(senderName)
		if (!sender || !Array.isArray(sender.channelStrips)) return undefined
		return sender.channelStrips.find((strip) => strip.channel === channel)
	}

	// One input of a sender channel as the connections list it ({gainDb, inverted, ...}).
	input(senderName, senderChannel, sourceName, sourceChannel) {
		return this.connections.find(
			(c) =>
				c.senderName === senderName &&
				c.senderChannel === senderChannel &&
				c.sourceName === sourceName &&
				c.sourceChannel === sourceChannel,
		)
	}

	muted(senderName, channel) {
		const c = this.senderChannel(senderName, channel)
		return c !== undefined && c.muted === true
	}

	// A lock on the sender ({kind: "locked"|"protected", holder}), of any kind or of `kind`.
	locked(senderName, kind = 'any') {
		const sender = this.senders.get(senderName)
		const lock = sender && sender.lock
		return Boolean(lock) && (kind === 'any' || lock.kind === kind)
	}

	// The last peak of a channel in dBFS (channels from 1); undefined when none is known.
	level(kind, name, channel) {
		if (kind === 'sender') {
			const levels = this.levels.senders[name]
			return Array.isArray(levels) ? levels[channel - 1] : undefined
		}
		const source = this.levels.sources[name]
		return source && Array.isArray(source.levels) ? source.levels[channel - 1] : undefined
	}

	// A peak at or above -0.1 dBFS, the page's red mark.
	clips(kind, name, channel) {
		const level = this.level(kind, name, channel)
		return typeof level === 'number' && level >= -0.1
	}
}
